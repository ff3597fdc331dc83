// The shared UDP socket layer.
#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/ipv4.h"

namespace orvyn::net {

namespace {

// Endpoint holds the address and port in host byte order and sockaddr_in wants network order, so
// the swap is done here and in fromSockaddr. A caller that swapped beforehand would undo it.
sockaddr_in toSockaddr(const Endpoint &e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    a.sin_addr.s_addr = htonl(e.ip);
    return a;
}

Endpoint fromSockaddr(const sockaddr_in &a) {
    return Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// Waits with poll for one of `events` on one descriptor. A signal restarts the wait. False covers
// the timeout, a poll error, and a wake that brings only error flags and none of the requested
// events.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        // A negative timeout would make poll wait without end, so a deadline that has already
        // passed counts as 0 and only checks the current state.
        int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & events) != 0;
    }
}

int bufferSize(int fd, int option, int forceOption, int bytes) {
    // The FORCE option may exceed the system's limit but needs CAP_NET_ADMIN. Without it the plain
    // option is tried, which the kernel quietly caps, so the size is read back instead of assumed.
    if (::setsockopt(fd, SOL_SOCKET, forceOption, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
    int actual = 0;
    socklen_t len = sizeof actual;
    ::getsockopt(fd, SOL_SOCKET, option, &actual, &len);
    // Linux reports twice the size that was set, as it counts its own bookkeeping, so the result
    // can be larger than `bytes`. It stays 0 when the size cannot be read.
    return actual;
}

}  // namespace

std::string formatEndpoint(const Endpoint &e) {
    return formatIpv4(e.ip) + ":" + std::to_string(e.port);
}

// Creates a non-blocking socket, so the send and receive calls below return at once with EAGAIN
// when they cannot go on, and waiting is done by polling.
sys::Result<UdpSocket> UdpSocket::bind(Endpoint local, BindOptions options) {
    auto fail = [](const std::string &what) -> sys::Result<UdpSocket> { return sys::systemError(what); };
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    UdpSocket s(fd);
    int on = 1;
    // SO_REUSEADDR counts when the address is bound, so it has to be set before the bind call
    // below.
    if (options.reuseAddress && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail("SO_REUSEADDR");
    if (options.broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return fail("SO_BROADCAST");
    sockaddr_in addr = toSockaddr(local);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail("bind " + formatEndpoint(local));
    return s;
}

// Asks the kernel instead of remembering the bind argument, so after a bind to port 0 this gives
// the port that was really assigned. A failed query gives a default Endpoint.
Endpoint UdpSocket::local() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0) return {};
    return fromSockaddr(a);
}

// Takes both addresses in host byte order. With an interfaceIp of 0 the kernel picks the interface
// itself.
bool UdpSocket::joinGroup(std::uint32_t group, std::uint32_t interfaceIp) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(interfaceIp);
    return ::setsockopt(fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

// Tries a membership for one sender first and falls back to joining the group for any sender. With
// AnySource the membership does not hold back other senders, so a caller who cares about the
// source has to check it on each datagram.
UdpSocket::Membership UdpSocket::joinGroupFrom(std::uint32_t group, std::uint32_t interfaceIp,
                                               std::uint32_t source) {
    ip_mreq_source m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(interfaceIp);
    m.imr_sourceaddr.s_addr = htonl(source);
    if (::setsockopt(fd(), IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof m) == 0)
        return Membership::SourceSpecific;
    return joinGroup(group, interfaceIp) ? Membership::AnySource : Membership::None;
}

// Sets interface, TTL and loopback in turn and stops at the first failure, so false can leave the
// earlier ones changed. The TTL is passed as a single byte, so `ttl` has to lie in 0 to 255.
// Loopback on lets receivers on this same host get the stream as well.
bool UdpSocket::setMulticastSender(std::uint32_t interfaceIp, int ttl) {
    in_addr ifAddr{};
    ifAddr.s_addr = htonl(interfaceIp);
    unsigned char t = static_cast<unsigned char>(ttl), loop = 1;
    return ::setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr) == 0 &&
           ::setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) == 0 &&
           ::setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

// Sets the don't-fragment bit: a datagram larger than the known path MTU then fails to send with
// EMSGSIZE instead of being split on the way.
bool UdpSocket::setDontFragment() {
    int mode = IP_PMTUDISC_DO;
    return ::setsockopt(fd(), IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) == 0;
}

// Lets the kernel hand over several datagrams of one flow joined into one message, with their size
// in a control message. ReceiveBatch cuts such runs apart; receiveFrom does not read the control
// message and would return a run as one long datagram.
bool UdpSocket::acceptRuns() {
    int on = 1;
    return ::setsockopt(fd(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

int UdpSocket::setReceiveBuffer(int bytes) {
    return bufferSize(fd(), SO_RCVBUF, SO_RCVBUFFORCE, bytes);
}

int UdpSocket::setSendBuffer(int bytes) {
    return bufferSize(fd(), SO_SNDBUF, SO_SNDBUFFORCE, bytes);
}

// True only when the kernel took the whole datagram. A full send buffer gives false at once,
// without waiting.
bool UdpSocket::sendTo(std::span<const std::uint8_t> datagram, const Endpoint &to) {
    sockaddr_in addr = toSockaddr(to);
    for (;;) {
        ssize_t n = ::sendto(fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                             sizeof addr);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(datagram.size());
    }
}

// Returns the datagram's real length because of MSG_TRUNC, which can exceed buffer.size() when it
// was cut; compare the two before using the bytes. A length of 0 is a valid empty datagram. On
// nullopt `from` is untouched and errno tells why, which the overload with a deadline relies on.
std::optional<std::size_t> UdpSocket::receiveFrom(std::span<std::uint8_t> buffer, Endpoint &from) {
    for (;;) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ssize_t n = ::recvfrom(fd(), buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&addr), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        from = fromSockaddr(addr);
        return static_cast<std::size_t>(n);
    }
}

std::optional<std::size_t> UdpSocket::receiveFrom(std::span<std::uint8_t> buffer, Endpoint &from,
                                                  std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Receiving comes before the look at the clock, so a datagram already queued is returned
        // even when the deadline has passed.
        if (auto n = receiveFrom(buffer, from)) return n;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        // Rounded up, so that 0.3 ms left becomes a wait of 1 ms; rounded down it would be 0 and
        // give up early. The rest is worked out anew each round, as a wake-up does not guarantee a
        // datagram.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(left)) return std::nullopt;
    }
}

bool UdpSocket::waitReadable(std::chrono::milliseconds timeout) const {
    return waitFor(fd(), POLLIN, timeout);
}

bool UdpSocket::waitWritable(std::chrono::milliseconds timeout) const {
    return waitFor(fd(), POLLOUT, timeout);
}

// True when poll reports something on at least one socket, which may be an error and not a
// datagram, and it does not tell which socket. With no sockets it just sleeps for the timeout and
// returns false.
bool waitAnyReadable(std::span<const UdpSocket *const> sockets, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    for (const UdpSocket *s : sockets) fds.push_back({s->fd(), POLLIN, 0});
    for (;;) {
        int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, timeout.count())));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// One slot more than `capacity` is allocated, as receiveRun needs a spare one when each index has
// a place. Three vectors per message serve the split into head, place and remainder in
// receiveMessages; receiveRun needs at most 2 * capacity + 1, which fits from a capacity of 1 on.
ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t datagramSize, std::size_t headSize)
    : datagramSize_(datagramSize),
      headSize_(std::min(headSize, datagramSize)),
      storage_((capacity + 1) * datagramSize),
      linear_(std::max<std::size_t>(datagramSize, 0x10000)),
      headers_(capacity),
      vectors_(3 * capacity),
      places_(capacity),
      planned_(capacity),
      addresses_(capacity),
      controls_(capacity) {
    entries_.reserve(capacity);
}

// Names the memory where the bytes after the head of the i-th datagram should go in the next
// receive. Ignored without a head size or for an index past the capacity. The memory must stay
// valid until the received entry has been used.
void ReceiveBatch::land(std::size_t i, std::span<std::uint8_t> place) {
    if (headSize_ == 0 || i >= places_.size()) return;
    // Cut so that head and place never exceed one datagram: with a datagram size of 1500 and a
    // head of 100, a place of 2000 bytes becomes 1400. The remainder length in receiveMessages
    // would otherwise wrap below zero.
    places_[i] = place.first(std::min(place.size(), datagramSize_ - headSize_));
}

// Picks the way to receive by what the previous call saw: runs_ is set once a run turns up and
// cleared after enough single datagrams in a row. Entries, and the spans taken from them, hold
// until the next call.
std::size_t ReceiveBatch::receive(UdpSocket &socket) {
    entries_.clear();
    const std::size_t n = runs_ ? receiveRun(socket) : receiveMessages(socket);
    // Places hold for one receive; the entries of this one keep theirs in planned_.
    planned_.swap(places_);
    // Without this the next receive would write into the caller's old memory again.
    std::fill(places_.begin(), places_.end(), std::span<std::uint8_t>{});
    return n;
}

// The datagram size the kernel attached to a joined message, or 0 when there is none. Copied with
// memcpy, as control data need not be aligned for an int.
std::size_t ReceiveBatch::runSize(const mmsghdr &h) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&h.msg_hdr); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&h.msg_hdr), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

// Adds one entry per datagram of a run that lies in one piece. 2500 bytes with a segment of 1000
// give entries of 1000, 1000 and 500. `segment` must not be 0, or the loop would not advance.
void ReceiveBatch::split(std::uint8_t *bytes, std::size_t length, std::size_t segment, std::size_t message) {
    for (std::size_t off = 0; off < length; off += segment)
        entries_.push_back({bytes + off, std::min(segment, length - off), kNoPlace, message});
}

// Fetches up to one message per slot with a single system call. Suits separate datagrams; a run
// found here is still cut up correctly, but switches the next receive to receiveRun.
std::size_t ReceiveBatch::receiveMessages(UdpSocket &socket) {
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        iovec *v = &vectors_[3 * i];
        mmsghdr &h = headers_[i];
        // The kernel overwrites the name length, control length and flags on each receive, so the
        // header is built afresh every time.
        h = {};
        h.msg_hdr.msg_iov = v;
        if (places_[i].empty()) {
            v[0] = {slot(i), datagramSize_};
            h.msg_hdr.msg_iovlen = 1;
        } else {
            const std::size_t placed = places_[i].size();
            v[0] = {slot(i), headSize_};
            v[1] = {places_[i].data(), placed};
            // The remainder goes back into the slot behind a gap as large as the place. With a
            // datagram size of 1500, a head of 100 and a place of 1000, it starts at byte 1100 and
            // has room for 400. Filling the gap from the place then makes the datagram contiguous,
            // without moving the remainder.
            v[2] = {slot(i) + headSize_ + placed, datagramSize_ - headSize_ - placed};
            h.msg_hdr.msg_iovlen = 3;
        }
        h.msg_hdr.msg_name = &addresses_[i];
        h.msg_hdr.msg_namelen = sizeof addresses_[i];
        h.msg_hdr.msg_control = controls_[i].data();
        h.msg_hdr.msg_controllen = controls_[i].size();
    }
    int n = 0;
    do {
        n = ::recvmmsg(socket.fd(), headers_.data(), static_cast<unsigned>(headers_.size()), MSG_DONTWAIT,
                       nullptr);
    } while (n < 0 && errno == EINTR);
    const std::size_t messages = n > 0 ? static_cast<std::size_t>(n) : 0;
    // When every header was used, more messages may still be queued; a partly filled batch means
    // the queue ran empty or an error ended the call.
    more_ = messages == headers_.size();
    runs_ = false;
    singles_ = 0;
    for (std::size_t m = 0; m < messages; ++m) {
        const std::size_t length = std::min<std::size_t>(headers_[m].msg_len, datagramSize_);
        const std::size_t segment = runSize(headers_[m]);
        // A segment size that covers the whole message means just one datagram, so it can stay
        // split between slot and place.
        if (segment == 0 || segment >= length) {
            entries_.push_back({slot(m), length, places_[m].empty() ? kNoPlace : m, m});
            continue;
        }
        // A run: made whole in its storage (what went into the place is moved out, as makeWhole does),
        // then cut into its datagrams.
        runs_ = true;
        if (!places_[m].empty() && length > headSize_)
            std::memmove(slot(m) + headSize_, places_[m].data(),
                         std::min(length - headSize_, places_[m].size()));
        split(slot(m), length, segment, m);
    }
    return entries_.size();
}

std::size_t ReceiveBatch::receiveRun(UdpSocket &socket) {
    // One message over every place in turn: the head of the k-th datagram into the storage of index k,
    // its data into place k; from the first index without a place on, the rest into that index's
    // storage (the spare one past the last when every index has a place).
    std::size_t placed = 0;
    std::size_t restAt = 0;  // where the rest starts in the message
    headAt_.clear();
    while (placed < places_.size() && !places_[placed].empty()) {
        vectors_[2 * placed] = {slot(placed), headSize_};
        vectors_[2 * placed + 1] = {places_[placed].data(), places_[placed].size()};
        headAt_.push_back(restAt);
        restAt += headSize_ + places_[placed].size();
        ++placed;
    }
    std::uint8_t *rest = slot(placed);
    const std::size_t iovecs = 2 * placed + 1;
    // The rest has room for only datagramSize_ bytes, so a run longer than the places and this
    // together is cut, and truncated() reports it.
    vectors_[2 * placed] = {rest, datagramSize_};

    mmsghdr &h = headers_[0];
    h = {};
    h.msg_hdr.msg_iov = vectors_.data();
    h.msg_hdr.msg_iovlen = iovecs;
    h.msg_hdr.msg_name = &addresses_[0];
    h.msg_hdr.msg_namelen = sizeof addresses_[0];
    h.msg_hdr.msg_control = controls_[0].data();
    h.msg_hdr.msg_controllen = controls_[0].size();
    ssize_t n = 0;
    do {
        n = ::recvmsg(socket.fd(), &h.msg_hdr, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Only one message is taken per call, so others may be waiting; it turns false once a receive
    // fails, as on an empty queue.
    more_ = n >= 0;
    if (n < 0) return 0;
    h.msg_len = static_cast<unsigned>(n);
    const std::size_t length = std::min(static_cast<std::size_t>(n), restAt + datagramSize_);
    std::size_t segment = runSize(h);
    const bool run = segment != 0 && segment < length;
    if (!run) segment = length;
    // A frame's leader and trailer come by themselves between runs; only a few single datagrams in a
    // row take the batch back to many messages a receive.
    singles_ = run ? 0 : singles_ + 1;
    runs_ = singles_ < kSinglesBeforeMessages;

    // Copies message bytes [from, from + count) out of the pieces they fell across into linear_.
    std::size_t gathered = 0;
    // `at` is the message offset at which piece j begins, so pieces that end before `from` are
    // skipped and the copy goes on across borders. Each datagram is appended behind the previous
    // one in linear_, which is not resized, so the returned pointers stay good.
    auto gather = [&](std::size_t from, std::size_t count) {
        std::uint8_t *start = linear_.data() + gathered;
        std::size_t at = 0;
        for (std::size_t j = 0; j < iovecs && count > 0; at += vectors_[j].iov_len, ++j) {
            const iovec &v = vectors_[j];
            if (from >= at + v.iov_len) continue;
            const std::size_t take = std::min(count, at + v.iov_len - from);
            std::memcpy(linear_.data() + gathered,
                        static_cast<const std::uint8_t *>(v.iov_base) + (from - at), take);
            gathered += take;
            from += take;
            count -= take;
        }
        return start;
    };
    // Each datagram of the message: in place when it starts at a head and fits its place, whole in the
    // rest when it lies there, otherwise gathered.
    for (std::size_t off = 0, k = 0; off < length; off += segment, ++k) {
        const std::size_t size = std::min(segment, length - off);
        // With heads of 100 and places of 900, the heads start at 0, 1000 and 2000. A segment of
        // 1000 puts each datagram exactly in place. With 800 only the first fits; the second
        // starts at 800, inside the first place, and is gathered. Testing k < placed first keeps
        // the look into headAt_ in range.
        if (k < placed && off == headAt_[k] && size <= headSize_ + places_[k].size())
            entries_.push_back({slot(k), size, k, 0});
        else if (off >= restAt)
            entries_.push_back({rest + (off - restAt), size, kNoPlace, 0});
        else
            entries_.push_back({gather(off, size), size, kNoPlace, 0});
    }
    return entries_.size();
}

// The bytes are contiguous only for an entry without a place. For one that has a place, call
// makeWhole first, as the part after the head still lies in the caller's memory.
std::span<const std::uint8_t> ReceiveBatch::datagram(std::size_t i) const {
    return {entries_[i].start, entries_[i].length};
}

std::span<const std::uint8_t> ReceiveBatch::head(std::size_t i) const {
    return {entries_[i].start, std::min(entries_[i].length, headSize_)};
}

// The part of the datagram that went into its place. With a length of 1300, a head of 100 and a
// place of 1000 this is 1000 bytes, and the last 200 are in the slot. Reads planned_, because
// receive has already cleared places_.
std::span<const std::uint8_t> ReceiveBatch::landed(std::size_t i) const {
    const Entry &e = entries_[i];
    if (e.place == kNoPlace) return {};
    const auto &place = planned_[e.place];
    const std::size_t n = e.length > headSize_ ? std::min(e.length - headSize_, place.size()) : 0;
    return {place.data(), n};
}

// Copies the placed bytes into the gap behind the head, so that datagram() can be read through.
// The entry then forgets its place: landed() is empty from there on and a second call does
// nothing.
void ReceiveBatch::makeWhole(std::size_t i) {
    Entry &e = entries_[i];
    if (e.place == kNoPlace) return;
    const auto bytes = landed(i);
    if (!bytes.empty()) std::memmove(e.start + headSize_, bytes.data(), bytes.size());
    e.place = kNoPlace;
}

// The address belongs to the message, so all datagrams of one run share it.
Endpoint ReceiveBatch::from(std::size_t i) const {
    return fromSockaddr(addresses_[entries_[i].message]);
}

// The flag too is the message's: when a run was cut, each of its datagrams reports true, including
// those that arrived complete.
bool ReceiveBatch::truncated(std::size_t i) const {
    return (headers_[entries_[i].message].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

SendBatch::SendBatch(std::size_t capacity, bool segmentation)
    : segmentation_(segmentation),
      vectors_(2 * capacity),
      sizes_(capacity),
      messages_(capacity),
      headers_(capacity),
      controls_(capacity) {}

// Keeps pointers and not the bytes, so `head` and `body` must stay valid and unchanged until flush
// returns. A datagram added to a full batch is ignored, so check full() first.
void SendBatch::add(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    if (full()) return;
    iovec *v = &vectors_[2 * datagrams_];
    v[0] = {const_cast<std::uint8_t *>(head.data()), head.size()};
    v[1] = {const_cast<std::uint8_t *>(body.data()), body.size()};
    sizes_[datagrams_] = head.size() + body.size();
    ++datagrams_;
}

std::size_t SendBatch::build(bool segmented) {
    // Runs of equal sizes become one message each; a shorter datagram may end a run, a longer one
    // starts the next.
    std::size_t count = 0;
    for (std::size_t i = 0; i < datagrams_; ++i) {
        Message *m = count > 0 ? &messages_[count - 1] : nullptr;
        // Comparing the last datagram's size with the segment size closes a run after a shorter
        // one. Sizes 1000, 1000, 400, 1000 become a message of the first three and another of the
        // last. Empty datagrams never join, since they would vanish within a run.
        const bool joins = segmented && m && m->count < kMaxSegments && sizes_[i] > 0 &&
                           m->bytes + sizes_[i] <= kMaxSegmentedBytes &&
                           sizes_[m->first + m->count - 1] == m->segment && sizes_[i] <= m->segment;
        if (joins) {
            ++m->count;
            m->bytes += sizes_[i];
        } else {
            messages_[count++] = {i, 1, sizes_[i], sizes_[i]};
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        const Message &m = messages_[k];
        mmsghdr &h = headers_[k];
        h = {};
        // Each datagram owns two neighbouring vectors, so a run's pieces are already one
        // consecutive stretch and nothing has to be copied.
        h.msg_hdr.msg_iov = &vectors_[2 * m.first];
        h.msg_hdr.msg_iovlen = 2 * m.count;
        // Only a real run carries the segment size, by which the kernel cuts it into datagrams
        // again.
        if (m.count > 1) {
            auto &control = controls_[k];
            control.fill(0);
            h.msg_hdr.msg_control = control.data();
            h.msg_hdr.msg_controllen = control.size();
            cmsghdr *c = CMSG_FIRSTHDR(&h.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto segment = static_cast<std::uint16_t>(m.segment);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
    }
    return count;
}

// Returns how many datagrams the kernel took and the message it stopped at. That index is below
// `messages` only when segmentation was refused; giving up on a full buffer returns `messages`, so
// flush does not retry then. `timeout` applies to each wait, not to the whole batch.
SendBatch::Sent SendBatch::send(std::size_t messages, UdpSocket &socket, const Endpoint &to,
                                std::chrono::milliseconds timeout) {
    sockaddr_in addr = toSockaddr(to);
    for (std::size_t i = 0; i < messages; ++i) {
        headers_[i].msg_hdr.msg_name = &addr;
        headers_[i].msg_hdr.msg_namelen = sizeof addr;
    }
    std::size_t next = 0, delivered = 0;
    while (next < messages) {
        // After a partial success the call returns a count and no error. The next call starts at
        // the message that failed, so errno below always concerns messages_[next].
        int n = ::sendmmsg(socket.fd(), headers_.data() + next, static_cast<unsigned>(messages - next), 0);
        if (n > 0) {
            for (int k = 0; k < n; ++k) delivered += messages_[next + static_cast<std::size_t>(k)].count;
            next += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!socket.waitWritable(timeout)) break;  // the send buffer stays full: give the rest up
        } else if (messages_[next].count > 1) {
            // The socket or its route cannot segment (no checksum offload, a segment over the path's
            // MTU, an old kernel): from here on every datagram goes by itself, which reports its own
            // error if it has one.
            segmentation_ = false;
            return {delivered, next};
        } else {
            ++next;  // this datagram cannot go (e.g. no route): skip it, send the others
        }
    }
    return {delivered, messages};
}

// Sends what was added and empties the batch whatever the outcome. The result counts datagrams,
// not messages; a result below the number added means the others were given up.
std::size_t SendBatch::flush(UdpSocket &socket, const Endpoint &to, std::chrono::milliseconds timeout) {
    const std::size_t messages = build(segmentation_);
    auto [delivered, stopped] = send(messages, socket, to, timeout);
    if (stopped < messages && !segmentation_) {
        // Segmentation was refused at message `stopped`: the datagrams from its first on go again one
        // by one.
        const std::size_t from = messages_[stopped].first;
        std::copy(vectors_.begin() + 2 * from, vectors_.begin() + 2 * datagrams_, vectors_.begin());
        std::copy(sizes_.begin() + from, sizes_.begin() + datagrams_, sizes_.begin());
        datagrams_ -= from;
        // Each message now holds one datagram, so the refusal branch cannot be reached again and
        // the stop index needs no look. segmentation_ stays off for later flushes too.
        delivered += send(build(false), socket, to, timeout).delivered;
    }
    datagrams_ = 0;
    return delivered;
}

}  // namespace orvyn::net
