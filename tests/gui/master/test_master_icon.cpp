// The application icon: six images in the ICO directory, compiled in as ":/images/Orvyn.ico".
#include <QBuffer>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QtEndian>
#include <QtTest>

namespace {

// The size and position fields, bytes and offset, count from the start of the whole file.
struct Entry {
    int width, height, colourCount, planes, bits;
    quint32 bytes, offset;
};

// Returns an empty array when the resource cannot be opened, so a caller has to check the size
// before indexing into the result.
QByteArray resourceBytes() {
    QFile file(QStringLiteral(":/images/Orvyn.ico"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads at any byte position, aligned or not, and checks no bounds: at + 2 must stay within data.
quint16 u16(const QByteArray &data, int at) {
    return qFromLittleEndian<quint16>(data.constData() + at);
}
quint32 u32(const QByteArray &data, int at) {
    return qFromLittleEndian<quint32>(data.constData() + at);
}

}  // namespace

class MasterIconTest : public QObject {
    Q_OBJECT

private slots:
    void resourceIsTheCommittedIcon() {
        QFile source(QStringLiteral(ORVYN_ICON_SOURCE));
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QByteArray data = resourceBytes();
        QVERIFY(!data.isEmpty());
        QCOMPARE(data, source.readAll());
    }

    void directoryHoldsSixImages() {
        const QByteArray data = resourceBytes();
        // The header takes 6 bytes and the six records 16 each, 102 together; the indexed reads
        // below rely on them being there.
        QVERIFY(data.size() > 6 + 6 * 16);
        QCOMPARE(u16(data, 0), quint16(0));
        QCOMPARE(u16(data, 2), quint16(1));  // icon, not cursor
        QCOMPARE(u16(data, 4), quint16(6));
        QList<QPair<int, int>> seen;
        for (int i = 0; i < 6; ++i) {
            const int at = 6 + 16 * i;
            // The uchar casts keep a byte of 128 or more from turning negative where char is
            // signed.
            Entry e{uchar(data[at]),   uchar(data[at + 1]), uchar(data[at + 2]), u16(data, at + 4),
                    u16(data, at + 6), u32(data, at + 8),   u32(data, at + 12)};
            QCOMPARE(e.width, e.height);
            QCOMPARE(e.planes, 1);
            QCOMPARE(e.colourCount, 0);  // 256 colours for 8 bits, none above
            QVERIFY(e.offset + e.bytes <= quint32(data.size()));
            // Each image is a BMP-in-ICO: a 40-byte header with the doubled height of colour and mask.
            QCOMPARE(u32(data, int(e.offset)), quint32(40));
            QCOMPARE(int(u32(data, int(e.offset) + 4)), e.width);
            QCOMPARE(int(u32(data, int(e.offset) + 8)), 2 * e.height);
            QCOMPARE(int(u16(data, int(e.offset) + 14)), e.bits);
            // Rows are padded to whole 4-byte words: 16 pixels at 24 bits give (384 + 31) / 32 * 4
            // = 48 bytes, and their one-bit mask row gives (16 + 31) / 32 * 4 = 4.
            const int stride = (e.width * e.bits + 31) / 32 * 4;
            const int maskStride = (e.width + 31) / 32 * 4;
            const int palette = e.bits == 8 ? 256 * 4 : 0;
            // For the 16 x 16 image with 8 bits this is 40 + 1024 + 16 * 16 + 4 * 16 = 1384 bytes.
            QCOMPARE(int(e.bytes), 40 + palette + stride * e.height + maskStride * e.height);
            seen << qMakePair(e.width, e.bits);
        }
        // Sorting by width, then bits, makes this check independent of the directory order.
        std::sort(seen.begin(), seen.end());
        const QList<QPair<int, int>> expected = {{16, 8}, {16, 24}, {32, 8}, {32, 24}, {48, 8}, {48, 24}};
        QCOMPARE(seen, expected);
    }

    void qtLoadsEverySize() {
        const QIcon icon(QStringLiteral(":/images/Orvyn.ico"));
        QVERIFY(!icon.isNull());
        const QList<QSize> sizes = icon.availableSizes();
        for (int size : {16, 32, 48})
            QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
        const QImage big = icon.pixmap(48, 48).toImage();
        QCOMPARE(big.size(), QSize(48, 48));
        QCOMPARE(big.pixel(24, 24), qRgb(12, 24, 48));  // the lens
    }

    void paletteAndTrueColourImagesShowTheSamePicture() {
        QByteArray data = resourceBytes();
        QBuffer buffer(&data);
        QImageReader reader(&buffer, "ico");
        QCOMPARE(reader.imageCount(), 6);
        QList<QImage> images;
        for (int i = 0; i < 6; ++i) {
            QVERIFY(reader.jumpToImage(i));
            // QImage treats images of different formats as unequal, so both depths are brought to
            // one format. A failed read stays null through the conversion and is caught by the
            // next check.
            images << reader.read().convertToFormat(QImage::Format_ARGB32);
            QVERIFY(!images.last().isNull());
        }
        // This depends on the file order: an 8-bit image at i must be followed by its 24-bit
        // counterpart of the same size at i + 1.
        for (int i = 0; i < 6; i += 2) {
            QCOMPARE(images[i].text(QStringLiteral("_q_icoOrigDepth")), QStringLiteral("8"));
            QCOMPARE(images[i], images[i + 1]);
            // An opaque tile: the corners are drawn too.
            QCOMPARE(qAlpha(images[i].pixel(0, images[i].height() - 1)), 255);
        }
    }
};

QTEST_MAIN(MasterIconTest)
#include "test_master_icon.moc"
