// bench_linkcore - packet FIFO hand-over, serial framing and socket reads through the
// stream wait, each beside a floor measured in the same run
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "aPacket.h"
#include "aStream.h"
#include "aStreamCobs.h"
#include "aStreamSocket.h"
#include "aCobs.h"
#include "aCrc8.h"
#include "aPacketFifo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Match predicate that accepts any packet, so AwaitFirst simply takes the head of the FIFO.
bool acceptAll(const aPacket*, void*) {
    return true;
}

// Echoes every packet from one FIFO to another until told to stop.
class Echo {
  public:
    // The thread starts in the initializer list; stop is declared before thread, so it is already
    // false when the lambda first reads it.
    Echo(aPacketFifoId in, aPacketFifoId out)
        : thread([=, this] {
              while (!stop) {
                  // The finite timeout lets the loop recheck stop, so the destructor's join
                  // returns even when no packet arrives.
                  aPacket* p = aPacketFifo_AwaitFirst(in, acceptAll, nullptr, 100);
                  if (!p) continue;
                  aPacketFifo_Put(out, p);
                  aPacket_Destroy(&p);
              }
          }) {}
    // The flag is set before join; the thread notices it within one await timeout.
    ~Echo() {
        stop = true;
        thread.join();
    }

  private:
    // Atomic because the echo thread reads it while the destructor writes it.
    std::atomic<bool> stop{false};
    std::thread thread;
};

// One-way hand-over: put on one thread to AwaitFirst waking on another, taken as half
// a round trip through two FIFOs.
void BM_FifoPutToAwaitFirstWake(benchmark::State& state) {
    // Two FIFOs: ping carries the packet to the echo thread and pong brings it back, so the main
    // thread never takes its own put.
    aPacketFifoId ping = aPacketFifo_Create(), pong = aPacketFifo_Create();
    uint8_t data[4] = {3, 0x48, 0x20, 0};
    // One packet is put on every iteration; only the copy taken from pong is destroyed inside the
    // loop.
    aPacket* p = aPacket_CreateWithData(4, 4, data);
    {
        // Scoped in a block so the echo thread is joined before the FIFOs it waits on are
        // destroyed below.
        Echo echo(ping, pong);
        for (auto _ : state) {
            auto t0 = Clock::now();
            aPacketFifo_Put(ping, p);
            aPacket* back = aPacketFifo_AwaitFirst(pong, acceptAll, nullptr, 1000);
            auto t1 = Clock::now();
            aPacket_Destroy(&back);
            // The timed span is a full round trip, that is two hand-overs, so it is halved; a 20
            // us round trip is reported as 10 us.
            state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / 2);
        }
    }
    aPacket_Destroy(&p);
    aPacketFifo_Destroy(&ping);
    aPacketFifo_Destroy(&pong);
}
// With manual time, the values given to SetIterationTime are reported instead of the loop's wall
// time.
BENCHMARK(BM_FifoPutToAwaitFirstWake)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor for the hand-over: a bare mutex and condition variable ping-pong.
void BM_CondVarHandOverFloor(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0; // 1: the echo thread's move, 2: ours
    // Like turn, read and written only while m is held.
    bool stop = false;
    std::thread echo([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            // The predicate covers spurious wakeups and a notify that was sent before this thread
            // started waiting.
            cv.wait(lock, [&] { return turn == 1 || stop; });
            if (stop) return;
            turn = 2;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Taking the lock is inside the timed span.
        std::unique_lock<std::mutex> lock(m);
        turn = 1;
        cv.notify_all();
        // wait releases m so the echo thread can move; turn stays 2 until the next iteration sets
        // it to 1.
        cv.wait(lock, [&] { return turn == 2; });
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / 2);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    echo.join();
}
BENCHMARK(BM_CondVarHandOverFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One producer, one consumer; batches of 500 keep the queue under its capacity.
void BM_FifoThroughput(benchmark::State& state) {
    // The producer waits for an ack after each batch, so it is never more than kBatch packets
    // ahead of the consumer.
    constexpr int kBatch = 500;
    aPacketFifoId fifo = aPacketFifo_Create(), ack = aPacketFifo_Create();
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        int taken = 0;
        while (!stop) {
            aPacket* p = aPacketFifo_Await(fifo, 100);
            if (!p) continue;
            // taken counts across iterations, and each iteration puts exactly kBatch, so the acks
            // fall on batch boundaries: taken 500 ends iteration 1 and 1000 ends iteration 2.
            if (++taken % kBatch == 0) aPacketFifo_Put(ack, p);
            aPacket_Destroy(&p);
        }
    });
    uint8_t data[28] = {};
    aPacket* p = aPacket_CreateWithData(4, 28, data);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++)
            aPacketFifo_Put(fifo, p);
        aPacket* done = aPacketFifo_Await(ack, 5000);
        aPacket_Destroy(&done);
    }
    // Each iteration moved kBatch packets, so items are iterations times 500.
    state.SetItemsProcessed(state.iterations() * kBatch);
    // The consumer may still be inside Await for up to one timeout before it sees the flag.
    stop = true;
    consumer.join();
    aPacket_Destroy(&p);
    aPacketFifo_Destroy(&fifo);
    aPacketFifo_Destroy(&ack);
}
BENCHMARK(BM_FifoThroughput)->UseRealTime();

// Framing --------------------------------------------------------------------

aErr sinkWrite(const uint8_t* data, size_t length, void* ref) {
    // Keeps the framed output from being treated as unused; the sink only adds its length to the
    // size_t behind ref.
    benchmark::DoNotOptimize(data);
    *static_cast<size_t*>(ref) += length;
    return aErrNone;
}

// Byte-wise output callback that discards what it is given.
aErr sinkPut(uint8_t, void*) {
    return aErrNone;
}

std::vector<uint8_t> fullImage() {
    // The second byte, 28, is the count of data bytes that follow, so the image is 30 bytes.
    std::vector<uint8_t> image = {0x04, 28};
    for (int i = 0; i < 28; i++)
        image.push_back(uint8_t(i * 37)); // zeros included
    return image;
}

// Full 30-byte packet images framed by the stream: CRC, COBS and delimiter.
void BM_CobsFrame(benchmark::State& state) {
    size_t sent = 0;
    aStreamRef s = nullptr;
    // Output callbacks only; &sent is the reference passed back to them.
    aStream_CreateCobsEncoding(nullptr, sinkPut, sinkWrite, nullptr, &sent, &s);
    auto image = fullImage();
    for (auto _ : state)
        aStream_Write(s, image.data(), image.size());
    // Counts the 30 unframed image bytes per write, not the framed output.
    state.SetBytesProcessed(state.iterations() * int64_t(image.size()));
    aStream_Destroy(&s);
}
BENCHMARK(BM_CobsFrame);

// Endless byte source that replays one encoded frame in a loop.
struct Line {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    static aErr get(uint8_t* b, void* ref) {
        Line* l = static_cast<Line*>(ref);
        *b = l->bytes[l->pos];
        // The wrap restarts the same frame after its delimiter; bytes must not be empty.
        l->pos = (l->pos + 1) % l->bytes.size();
        return aErrNone;
    }
};

// The same images taken off the line: frames checked and images handed out byte by byte.
void BM_CobsUnframe(benchmark::State& state) {
    auto image = fullImage();
    Line line;
    // CRC-8 over the 30 image bytes is appended, making 31 bytes to encode.
    image.push_back(crc8_create(image.data(), image.size()));
    // Sized for the worst case, then shrunk to the length cobs_encode returns.
    line.bytes.resize(COBS_ENCODED_MAX(image.size()));
    line.bytes.resize(cobs_encode(image.data(), image.size(), line.bytes.data()));
    // The zero delimiter; COBS output holds no zeros, so this is the only one on the line.
    line.bytes.push_back(0);
    aStreamRef s = nullptr;
    // Input callback only; the Line is the reference handed to Line::get.
    aStream_CreateCobsEncoding(Line::get, nullptr, nullptr, nullptr, &line, &s);
    for (auto _ : state) {
        uint8_t b;
        // image.size() - 1 is 30 because image now includes the CRC; reads that do not return
        // aErrNone are retried without counting.
        for (size_t got = 0; got < image.size() - 1;)
            if (aStream_Read(s, &b, 1) == aErrNone) got++;
    }
    state.SetBytesProcessed(state.iterations() * int64_t(image.size() - 1));
    aStream_Destroy(&s);
}
BENCHMARK(BM_CobsUnframe);

// Socket reads ----------------------------------------------------------------

struct Loopback {
    int listener = -1;
    uint16_t port = 0;
    Loopback() {
        // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back.
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 4);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Loopback() { close(listener); }
    // TCP_NODELAY makes each one-byte send leave at once instead of being held back by Nagle's
    // algorithm.
    int accept() {
        int fd = ::accept(listener, nullptr, nullptr);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
};

// One byte sent by the peer, picked up through the stream's wait and a one-byte read.
void BM_SocketByteThroughStreamWait(benchmark::State& state) {
    Loopback lo;
    aStreamRef s = nullptr;
    // The connect completes against the listen backlog, so the accept below returns the matching
    // peer.
    if (aStream_CreateSocket(htonl(INADDR_LOOPBACK), lo.port, &s) != aErrNone) {
        state.SkipWithError("no connection");
        return;
    }
    int peer = lo.accept();
    uint8_t out = 0x5A, in = 0;
    for (auto _ : state) {
        // The wait's return value is ignored; the loop ends only once a one-byte read succeeds.
        send(peer, &out, 1, 0);
        do
            aStream_WaitReadable(s, 1000);
        while (aStream_Read(s, &in, 1) != aErrNone);
    }
    close(peer);
    aStream_Destroy(&s);
}
BENCHMARK(BM_SocketByteThroughStreamWait)->Unit(benchmark::kMicrosecond);

// The floor: the same byte taken with poll and a bare recv on a plain socket.
void BM_SocketByteBareRecvAfterPoll(benchmark::State& state) {
    Loopback lo;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(lo.port);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    int on = 1;
    // Same TCP_NODELAY setting as the accepted side, so both benchmarks run on like sockets.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int peer = lo.accept();
    uint8_t out = 0x5A, in = 0;
    for (auto _ : state) {
        send(peer, &out, 1, 0);
        // Rebuilt each iteration so the revents left by the previous poll do not carry over.
        struct pollfd p = {c, POLLIN, 0};
        do
            poll(&p, 1, 1000);
        while (recv(c, &in, 1, MSG_DONTWAIT) != 1);
    }
    close(peer);
    close(c);
}
BENCHMARK(BM_SocketByteBareRecvAfterPoll)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
