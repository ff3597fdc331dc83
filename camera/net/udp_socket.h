// A non-blocking IPv4 UDP socket that closes its descriptor when it goes, and the batches that move
// many datagrams per system call (recvmmsg, sendmmsg).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sys/result.h"
#include "sys/unique_fd.h"

namespace orvyn::net {

// An IPv4 address (first octet in the top byte) and a port.
struct Endpoint {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    bool operator==(const Endpoint &) const = default;
};

std::string formatEndpoint(const Endpoint &endpoint);

struct BindOptions {
    bool reuseAddress = false;  // SO_REUSEADDR: several sockets share one address and port
    bool broadcast = false;     // SO_BROADCAST: may send to a broadcast address
};

class UdpSocket {
public:
    // A socket bound to ip:port (port 0: the kernel picks one), or the step that failed ("bind
    // 10.0.0.1:3956: Address already in use").
    static sys::Result<UdpSocket> bind(Endpoint local, BindOptions options = {});

    int fd() const { return fd_.get(); }
    // The address and port the socket is bound to.
    Endpoint local() const;

    // Joins `group` on the interface with address `interfaceIp` (IP_ADD_MEMBERSHIP).
    bool joinGroup(std::uint32_t group, std::uint32_t interfaceIp);
    // Joins `group` on that interface for datagrams from `source` only, so the kernel itself drops
    // other senders (IP_ADD_SOURCE_MEMBERSHIP); where the kernel refuses that, for any sender.
    enum class Membership { None, SourceSpecific, AnySource };
    Membership joinGroupFrom(std::uint32_t group, std::uint32_t interfaceIp, std::uint32_t source);
    // Multicast sent from this socket leaves through `interfaceIp` with this TTL and loops back to
    // receivers on this host.
    bool setMulticastSender(std::uint32_t interfaceIp, int ttl);
    // Datagrams leave with IP do-not-fragment set and are never fragmented here (IP_PMTUDISC_DO): one
    // larger than the path's MTU fails to send instead.
    bool setDontFragment();
    // Asks for a receive/send buffer of `bytes` (SO_*BUFFORCE when allowed, else the capped plain
    // option); returns the size the kernel reports afterwards.
    int setReceiveBuffer(int bytes);
    int setSendBuffer(int bytes);
    // Lets the kernel hand over a run of datagrams of one size from one sender as one message
    // (UDP_GRO): a UDP GSO run from a sender on this host stays whole up to this socket, and a network
    // driver's receive offload may merge one. ReceiveBatch splits runs; other receives must not be used
    // on such a socket. False where the kernel cannot.
    bool acceptRuns();

    bool sendTo(std::span<const std::uint8_t> datagram, const Endpoint &to);
    // One waiting datagram, or nullopt when none is waiting. A datagram larger than `buffer` is reported
    // with its full size, so the caller can tell it was cut.
    std::optional<std::size_t> receiveFrom(std::span<std::uint8_t> buffer, Endpoint &from);
    // The same, waiting until `deadline` for one to come.
    std::optional<std::size_t> receiveFrom(std::span<std::uint8_t> buffer, Endpoint &from,
                                           std::chrono::steady_clock::time_point deadline);
    // True when a datagram is waiting within `timeout` (false on timeout or error).
    bool waitReadable(std::chrono::milliseconds timeout) const;
    bool waitWritable(std::chrono::milliseconds timeout) const;

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    sys::UniqueFd fd_;
};

// True when a datagram is waiting on any of `sockets` within `timeout` (false on timeout or error).
bool waitAnyReadable(std::span<const UdpSocket *const> sockets, std::chrono::milliseconds timeout);

// Up to `capacity` datagrams of at most `datagramSize` bytes, received with one recvmmsg.
//
// With a `headSize`, a datagram may be given a landing place before the receive (land()): its first
// headSize bytes then go into the batch's storage, the bytes after them straight into the place (as
// many as it holds), and what is left into storage again; so the kernel's one copy can put data where
// it belongs. makeWhole() copies the landed bytes back next to the head when the caller finds they
// belong elsewhere.
//
// On a socket that accepts runs (UdpSocket::acceptRuns), a message may carry a run of datagrams of
// one size; each datagram of it is an entry of its own, so a receive may give more entries than
// messages. Once a run came, a receive takes one message laid out over all the places, a head and a
// place for each datagram in turn, so a run that follows the plan lands in place too; after a few
// single datagrams in a row, the batch goes back to many messages a receive.
class ReceiveBatch {
public:
    ReceiveBatch(std::size_t capacity, std::size_t datagramSize, std::size_t headSize = 0);
    ReceiveBatch(const ReceiveBatch &) = delete;
    ReceiveBatch &operator=(const ReceiveBatch &) = delete;

    std::size_t capacity() const { return headers_.size(); }
    // Where the bytes after the head of the i-th datagram of the next receive() go (empty: storage).
    // Ignored without a headSize; every place is cleared by receive().
    void land(std::size_t i, std::span<std::uint8_t> place);

    // Takes what is waiting without blocking; returns how many datagrams came (0 when none).
    std::size_t receive(UdpSocket &socket);
    // Whether more may be waiting: the last receive filled what it asked for.
    bool mayHaveMore() const { return more_; }

    std::size_t size() const { return entries_.size(); }
    // The i-th datagram's length (at most datagramSize).
    std::size_t length(std::size_t i) const { return entries_[i].length; }
    // The whole datagram, when it has no landing place or was made whole.
    std::span<const std::uint8_t> datagram(std::size_t i) const;
    // Its first headSize bytes (fewer when it is shorter) and the bytes that went into its place.
    std::span<const std::uint8_t> head(std::size_t i) const;
    std::span<const std::uint8_t> landed(std::size_t i) const;
    // Which land() place its bytes went into (kNoPlace: none, the datagram lies whole in storage).
    static constexpr std::size_t kNoPlace = static_cast<std::size_t>(-1);
    std::size_t placeOf(std::size_t i) const { return entries_[i].place; }
    // Copies the landed bytes back behind the head, so datagram(i) holds all of it.
    void makeWhole(std::size_t i);
    Endpoint from(std::size_t i) const;
    // The datagram was longer than the buffer and was cut.
    bool truncated(std::size_t i) const;

private:
    struct Entry {
        std::uint8_t *start = nullptr;  // its head, or all of it when it has no place
        std::size_t length = 0;
        std::size_t place = kNoPlace;  // index into places_ while its bytes lie there
        std::size_t message = 0;
    };
    // Storage of datagram i; one spare past the last, for the rest of a run message.
    std::uint8_t *slot(std::size_t i) { return storage_.data() + i * datagramSize_; }
    // The datagram size of a run, from the message's control data (0: a single datagram).
    static std::size_t runSize(const mmsghdr &h);
    std::size_t receiveMessages(UdpSocket &socket);
    std::size_t receiveRun(UdpSocket &socket);
    // Entries for the datagrams of the whole run of `length` bytes at `bytes`, `segment` bytes each.
    void split(std::uint8_t *bytes, std::size_t length, std::size_t segment, std::size_t message);

    std::size_t datagramSize_;
    std::size_t headSize_;
    std::vector<std::uint8_t> storage_;
    std::vector<std::uint8_t> linear_;  // a run's datagrams that did not land as planned, gathered
    std::vector<mmsghdr> headers_;
    std::vector<iovec> vectors_;  // three per datagram (head, place, the rest), or two per place and a rest
    std::vector<std::span<std::uint8_t>> places_;
    std::vector<std::span<std::uint8_t>> planned_;  // the places of the last receive
    std::vector<sockaddr_in> addresses_;
    std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> controls_;
    std::vector<Entry> entries_;
    std::vector<std::size_t> headAt_;  // where each placed head starts in a run message
    static constexpr int kSinglesBeforeMessages = 4;
    bool runs_ = false;  // runs came: a receive takes one message laid over all places
    int singles_ = 0;    // single datagrams in a row since the last run
    bool more_ = false;
};

// Datagrams to one destination, each gathered from a head and a body that the caller keeps alive
// until flush(); sent with sendmmsg. With segmentation on, runs of datagrams of one size (the last of a
// run may be shorter) go out as one UDP GSO message each (UDP_SEGMENT): the kernel builds and routes
// one buffer per run instead of one per datagram. When the socket or its route cannot segment, the
// batch turns segmentation off and sends each datagram by itself, as without it.
class SendBatch {
public:
    // Room for `capacity` datagrams.
    explicit SendBatch(std::size_t capacity, bool segmentation = false);
    SendBatch(const SendBatch &) = delete;
    SendBatch &operator=(const SendBatch &) = delete;

    bool full() const { return datagrams_ == vectors_.size() / 2; }
    bool empty() const { return datagrams_ == 0; }
    bool segmentation() const { return segmentation_; }
    // Adds one datagram made of `head` followed by `body` (either may be empty); ignored when full.
    void add(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
    // Sends everything added to `to`, waiting up to `timeout` whenever the send buffer is full; returns
    // how many datagrams went out. The batch is empty afterwards.
    std::size_t flush(UdpSocket &socket, const Endpoint &to, std::chrono::milliseconds timeout);

    // A GSO message carries at most this many datagrams and this many bytes of UDP payload.
    static constexpr std::size_t kMaxSegments = 64;
    static constexpr std::size_t kMaxSegmentedBytes = 65507;

private:
    // One sendmmsg entry: datagrams [first, first + count) of `segment` bytes each (the last may be
    // shorter), `bytes` in all.
    struct Message {
        std::size_t first = 0, count = 0, segment = 0, bytes = 0;
    };
    struct Sent {
        std::size_t delivered = 0;  // datagrams
        std::size_t stopped = 0;    // the message the send stopped at (all messages: none)
    };
    // Lays the added datagrams out as messages; returns how many.
    std::size_t build(bool segmented);
    Sent send(std::size_t messages, UdpSocket &socket, const Endpoint &to, std::chrono::milliseconds timeout);

    bool segmentation_;
    std::vector<iovec> vectors_;      // two per datagram: head, body
    std::vector<std::size_t> sizes_;  // bytes of each datagram
    std::vector<Message> messages_;
    std::vector<mmsghdr> headers_;
    std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls_;
    std::size_t datagrams_ = 0;
};

}  // namespace orvyn::net
