// The live view both windows share: a frame from image memory as a picture, its display, the idle picture.
#pragma once

#include <QImage>

#include "camera_state.h"

class QGraphicsScene;
class QWidget;

namespace orvyn {

// Copies the camera's current image memory into a 24-bit RGB picture of the sensor's size. Returns a
// null image when no camera is open, the library delivers no image memory, or the sensor reports a
// width or height of 0.
QImage grabFrame(CameraState &camera);

// Replaces the picture in `scene` with `imagedata` stretched to the display's size minus its 1-pixel
// frame on each side. A null image leaves the picture shown unchanged.
void drawFrame(QGraphicsScene *scene, const QWidget *display, const QImage &imagedata);

// The picture shown while live capture is off: 640 x 480, white.
QImage idleImage();

}  // namespace orvyn
