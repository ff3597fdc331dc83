// The socket layer's batches on loopback: what a send batch sends arrives datagram by datagram with
// its bytes and boundaries, with and without UDP GSO runs and when the socket refuses segmentation.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "net/udp_socket.h"

using namespace orvyn::net;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A datagram as the batch gets it: a head and a body, told apart by a seed so a swap or a cut shows.
struct Datagram {
    Bytes head, body;
    Bytes whole() const {
        Bytes w = head;
        w.insert(w.end(), body.begin(), body.end());
        return w;
    }
};

Datagram makeDatagram(std::size_t headSize, std::size_t bodySize, unsigned seed) {
    Datagram d{Bytes(headSize), Bytes(bodySize)};
    std::iota(d.head.begin(), d.head.end(), static_cast<std::uint8_t>(seed * 7));
    std::iota(d.body.begin(), d.body.end(), static_cast<std::uint8_t>(seed * 13 + 1));
    return d;
}

struct SendCase {
    const char *name;
    std::vector<std::pair<std::size_t, std::size_t>> sizes;  // head, body of each datagram in order
};

std::ostream &operator<<(std::ostream &out, const SendCase &c) {
    return out << c.name;
}

// Sends the datagrams in one batch and reads them back one by one.
std::vector<Bytes> sendAndReceive(const std::vector<Datagram> &datagrams, bool segmentation,
                                  bool refuseSegmentation, bool *segmentationAfter) {
    auto receiver = UdpSocket::bind({0x7F000001, 0});
    auto sender = UdpSocket::bind({0x7F000001, 0});
    EXPECT_TRUE(receiver && sender);
    if (!receiver || !sender) return {};
    receiver->setReceiveBuffer(16 << 20);
    if (refuseSegmentation) {
        // Without UDP checksums the kernel refuses GSO messages (EINVAL).
        int on = 1;
        EXPECT_EQ(::setsockopt(sender->fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    SendBatch batch(datagrams.size(), segmentation);
    for (const auto &d : datagrams) batch.add(d.head, d.body);
    EXPECT_EQ(batch.flush(*sender, receiver->local(), 1000ms), datagrams.size());
    if (segmentationAfter) *segmentationAfter = batch.segmentation();
    EXPECT_TRUE(batch.empty());

    std::vector<Bytes> got;
    Bytes buffer(0x10000);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (got.size() < datagrams.size()) {
        Endpoint from;
        auto n = receiver->receiveFrom(buffer, from, deadline);
        if (!n) break;
        got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    Endpoint from;
    EXPECT_FALSE(receiver->receiveFrom(buffer, from)) << "more datagrams came than were sent";
    return got;
}

}  // namespace

class SendBatchRuns : public ::testing::TestWithParam<std::tuple<SendCase, bool>> {};

TEST_P(SendBatchRuns, everyDatagramArrivesWholeAndInOrder) {
    const auto &[c, segmentation] = GetParam();
    std::vector<Datagram> datagrams;
    unsigned seed = 1;
    for (auto [head, body] : c.sizes) datagrams.push_back(makeDatagram(head, body, seed++));
    bool segmentationAfter = false;
    const auto got = sendAndReceive(datagrams, segmentation, false, &segmentationAfter);
    EXPECT_EQ(segmentationAfter, segmentation) << "loopback takes GSO messages";
    ASSERT_EQ(got.size(), datagrams.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], datagrams[i].whole()) << "datagram " << i;
}

namespace {

std::vector<std::pair<std::size_t, std::size_t>> repeat(std::size_t count, std::size_t head,
                                                        std::size_t body) {
    return std::vector<std::pair<std::size_t, std::size_t>>(count, {head, body});
}

std::vector<std::pair<std::size_t, std::size_t>> concat(
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> parts) {
    std::vector<std::pair<std::size_t, std::size_t>> all;
    for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const SendCase kSendCases[] = {
    {"one_datagram", repeat(1, 8, 1464)},
    // A frame's shape: leader, full payload packets, a shorter last one, the trailer.
    {"leader_payloads_short_last_trailer",
     concat({repeat(1, 44, 0), repeat(150, 8, 1464), repeat(1, 8, 700), repeat(1, 16, 0)})},
    // More datagrams of one size than one GSO message may carry, and more bytes than one may hold.
    {"longer_than_one_message_by_count", repeat(200, 8, 200)},
    {"longer_than_one_message_by_bytes", repeat(30, 8, 8156)},
    // A longer datagram after a shorter one starts a new run; header-only datagrams stay whole.
    {"sizes_up_and_down", concat({repeat(3, 8, 100), repeat(3, 8, 300), repeat(2, 8, 0), repeat(3, 8, 100)})},
    {"largest_datagrams", repeat(3, 8, 65499)},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sizes, SendBatchRuns,
                         ::testing::Combine(::testing::ValuesIn(kSendCases), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_segmented" : "_one_by_one");
                         });

TEST(SendBatch, aSocketThatRefusesSegmentationGetsEveryDatagramSentByItself) {
    std::vector<Datagram> datagrams;
    for (unsigned i = 0; i < 100; ++i) datagrams.push_back(makeDatagram(8, 1464, i));
    bool segmentationAfter = true;
    const auto got = sendAndReceive(datagrams, true, true, &segmentationAfter);
    EXPECT_FALSE(segmentationAfter);
    ASSERT_EQ(got.size(), datagrams.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], datagrams[i].whole()) << "datagram " << i;
}

// A receive batch with landing places: the head stays in the batch, the bytes after it go into the
// place up to its size and the rest into the batch; made whole, the datagram is what was sent.
TEST(ReceiveBatch, bytesAfterTheHeadLandInTheirPlaceAndAreMadeWholeOnRequest) {
    auto receiver = UdpSocket::bind({0x7F000001, 0});
    auto sender = UdpSocket::bind({0x7F000001, 0});
    ASSERT_TRUE(receiver && sender);
    constexpr std::size_t kHead = 8, kPlace = 100;
    struct Case {
        std::size_t length;
        bool withPlace;
    };
    const Case cases[] = {{kHead + kPlace, true},
                          {kHead + 40, true},
                          {kHead + kPlace + 30, true},
                          {kHead, true},
                          {3, true},
                          {kHead + kPlace, false},
                          {0, true},
                          {60000, true}};
    ReceiveBatch batch(std::size(cases), 0x10000, kHead);
    std::vector<Bytes> places(std::size(cases), Bytes(kPlace, 0xEE));
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].withPlace) batch.land(i, places[i]);
        sent.push_back(makeDatagram(std::min(kHead, cases[i].length),
                                    cases[i].length - std::min(kHead, cases[i].length),
                                    static_cast<unsigned>(i + 1))
                           .whole());
        ASSERT_TRUE(sender->sendTo(sent.back(), receiver->local()));
    }
    ASSERT_TRUE(receiver->waitReadable(2s));
    ASSERT_EQ(batch.receive(*receiver), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        const auto &d = sent[i];
        EXPECT_EQ(batch.length(i), d.size());
        EXPECT_EQ(batch.from(i), sender->local());
        EXPECT_FALSE(batch.truncated(i));
        const std::size_t head = std::min(kHead, d.size());
        EXPECT_EQ(Bytes(batch.head(i).begin(), batch.head(i).end()), Bytes(d.begin(), d.begin() + head));
        const auto landed = batch.landed(i);
        if (cases[i].withPlace) {
            const std::size_t inPlace = std::min(d.size() - head, kPlace);
            ASSERT_EQ(landed.size(), inPlace);
            EXPECT_EQ(landed.data(), places[i].data());
            EXPECT_EQ(Bytes(landed.begin(), landed.end()),
                      Bytes(d.begin() + head, d.begin() + head + inPlace));
            EXPECT_TRUE(std::all_of(places[i].begin() + inPlace, places[i].end(), [](auto b) {
                return b == 0xEE;
            })) << "nothing past the datagram is written into the place";
            batch.makeWhole(i);
            EXPECT_TRUE(batch.landed(i).empty());
        } else {
            EXPECT_TRUE(landed.empty());
        }
        EXPECT_EQ(Bytes(batch.datagram(i).begin(), batch.datagram(i).end()), d);
    }
    // Places hold for one receive only.
    const auto again = makeDatagram(kHead, kPlace, 99).whole();
    ASSERT_TRUE(sender->sendTo(again, receiver->local()));
    ASSERT_TRUE(receiver->waitReadable(2s));
    ASSERT_EQ(batch.receive(*receiver), 1u);
    EXPECT_TRUE(batch.landed(0).empty());
    EXPECT_EQ(Bytes(batch.datagram(0).begin(), batch.datagram(0).end()), again);
}

namespace {

// One run's shape and the places laid out for it, and how many of its datagrams land in their place.
struct RunCase {
    const char *name;
    std::size_t count, body, lastBody;             // datagrams of 8 + body bytes, the last of 8 + lastBody
    std::size_t places, placeSize, lastPlaceSize;  // the last place's size (0: placeSize)
    std::size_t inPlace;
};

void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.name;
}

class ReceiveBatchRuns : public ::testing::TestWithParam<RunCase> {};

}  // namespace

// A socket that takes runs whole: the batch gives each datagram of a run as an entry of its own, with
// the bytes that were sent; once runs come, a run that follows the planned places lands in them, and
// whatever does not fit them is gathered whole. After a few single datagrams the batch takes many
// messages a receive again.
TEST_P(ReceiveBatchRuns, everyDatagramOfARunIsAnEntryAndThosePlannedLandInPlace) {
    const auto &c = GetParam();
    constexpr std::size_t kHead = 8;
    auto receiver = UdpSocket::bind({0x7F000001, 0});
    auto sender = UdpSocket::bind({0x7F000001, 0});
    ASSERT_TRUE(receiver && sender);
    receiver->setReceiveBuffer(8 << 20);
    ASSERT_TRUE(receiver->acceptRuns());
    ReceiveBatch batch(64, 0x10000, kHead);
    unsigned seed = 1;
    auto sendRun = [&](std::size_t count, std::size_t body, std::size_t lastBody) {
        std::vector<Datagram> run;
        for (std::size_t i = 0; i < count; ++i)
            run.push_back(makeDatagram(kHead, i + 1 == count ? lastBody : body, seed++));
        SendBatch out(run.size(), true);
        for (const auto &d : run) out.add(d.head, d.body);
        EXPECT_EQ(out.flush(*sender, receiver->local(), 1000ms), run.size());
        EXPECT_TRUE(out.segmentation());
        return run;
    };
    auto expectEntries = [&](const std::vector<Datagram> &run) {
        ASSERT_EQ(batch.size(), run.size()) << "one entry per datagram of the run";
        for (std::size_t i = 0; i < run.size(); ++i) {
            batch.makeWhole(i);
            EXPECT_EQ(Bytes(batch.datagram(i).begin(), batch.datagram(i).end()), run[i].whole()) << i;
            EXPECT_EQ(batch.from(i), sender->local());
            EXPECT_FALSE(batch.truncated(i));
        }
    };

    // The first run comes while the batch takes many messages: cut into its datagrams, none in place.
    const auto first = sendRun(5, 100, 100);
    ASSERT_TRUE(receiver->waitReadable(2s));
    ASSERT_EQ(batch.receive(*receiver), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(batch.placeOf(i), ReceiveBatch::kNoPlace);
    ASSERT_NO_FATAL_FAILURE(expectEntries(first));

    // The next run is received over the places.
    std::vector<Bytes> places(c.places, Bytes(c.placeSize, 0xEE));
    if (c.lastPlaceSize) places.back().resize(c.lastPlaceSize);
    for (std::size_t k = 0; k < c.places; ++k) batch.land(k, places[k]);
    const auto run = sendRun(c.count, c.body, c.lastBody);
    ASSERT_TRUE(receiver->waitReadable(2s));
    ASSERT_EQ(batch.receive(*receiver), run.size());
    EXPECT_TRUE(batch.mayHaveMore());
    std::size_t inPlace = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (batch.placeOf(i) == ReceiveBatch::kNoPlace) continue;
        ++inPlace;
        EXPECT_EQ(batch.placeOf(i), i) << "the k-th datagram in the k-th place";
        EXPECT_EQ(batch.landed(i).data(), places[i].data());
        EXPECT_EQ(Bytes(batch.landed(i).begin(), batch.landed(i).end()), run[i].body);
        EXPECT_EQ(Bytes(batch.head(i).begin(), batch.head(i).end()), run[i].head);
    }
    EXPECT_EQ(inPlace, c.inPlace);
    ASSERT_NO_FATAL_FAILURE(expectEntries(run));

    // Single datagrams: still one a receive for a few, then many a receive again.
    std::vector<Bytes> singles;
    for (int i = 0; i < 7; ++i) {
        singles.push_back(makeDatagram(kHead, 50, seed++).whole());
        ASSERT_TRUE(sender->sendTo(singles.back(), receiver->local()));
    }
    ASSERT_TRUE(receiver->waitReadable(2s));
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(batch.receive(*receiver), 1u);
        EXPECT_EQ(Bytes(batch.datagram(0).begin(), batch.datagram(0).end()), singles[i]);
    }
    ASSERT_EQ(batch.receive(*receiver), 3u) << "many messages a receive again";
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Bytes(batch.datagram(i).begin(), batch.datagram(i).end()), singles[4 + i]);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveBatchRuns,
                         ::testing::Values(RunCase{"everyDatagramPlanned", 64, 100, 100, 64, 100, 0, 64},
                                           RunCase{"shorterLastOneInItsShorterPlace", 21, 100, 40, 21, 100,
                                                   40, 21},
                                           RunCase{"shorterLastOneInAFullPlace", 21, 100, 40, 21, 100, 0, 21},
                                           RunCase{"morePlacesThanDatagrams", 10, 100, 100, 30, 100, 0, 10},
                                           RunCase{"fewerPlacesThanDatagrams", 64, 100, 100, 10, 100, 0, 10},
                                           RunCase{"placesTooSmall", 30, 100, 100, 30, 60, 0, 0},
                                           RunCase{"placesTooLarge", 30, 100, 100, 30, 150, 0, 1},
                                           RunCase{"largeDatagrams", 7, 8000, 8000, 7, 8000, 0, 7}),
                         [](const auto &info) { return std::string(info.param.name); });
