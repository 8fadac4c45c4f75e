// The pipe between a data channel and one end of a bufferevent pair, with a stand-in channel
// whose message size, buffered amount and send failures the test sets and whose handlers it
// fires itself (as the layer's thread would). The other end of the pair is the test's partner,
// in the place of the tunnel end.

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "rtc_data_channel.h"
#include "run_on_loop.h"
#include "socket_io.h"
#include "velmira_rtc_client.h"

namespace {

class StandInChannel : public rtc::DataChannel {
  public:
    using rtc::DataChannel::send;

    void send(const std::byte* data, size_t size) override {
        std::lock_guard<std::mutex> guard(mutex);
        if (iFailFrom >= 0 && iSendCalls++ >= iFailFrom) {
            throw std::runtime_error("DataChannel is not open");
        }
        vecSent.emplace_back(reinterpret_cast<const char*>(data), size);
    }
    void close() override { ++iCloses; }
    size_t maxMessageSize() const override { return iMaxMessageSize; }
    size_t bufferedAmount() const override { return iBufferedAmount; }
    std::optional<rtc::message_variant> receive() override {
        std::lock_guard<std::mutex> guard(mutex);
        if (queueIncoming.empty()) return std::nullopt;
        rtc::message_variant message = std::move(queueIncoming.front());
        queueIncoming.pop_front();
        return message;
    }
    void onOpen(std::function<void()> handler) override { Set(fOpen, std::move(handler)); }
    void onClosed(std::function<void()> handler) override { Set(fClosed, std::move(handler)); }
    void onBufferedAmountLow(std::function<void()> handler) override {
        Set(fLow, std::move(handler));
    }
    void onAvailable(std::function<void()> handler) override {
        Set(fAvailable, std::move(handler));
    }
    void detach() override {
        std::lock_guard<std::mutex> guard(mutex);
        fOpen = fClosed = fLow = fAvailable = nullptr;
    }

    // From the test's thread, standing for the layer's.
    void FireOpen() { Fire(fOpen); }
    void FireClosed() { Fire(fClosed); }
    void FireLow() { Fire(fLow); }
    void Deliver(rtc::message_variant message) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            queueIncoming.push_back(std::move(message));
        }
        Fire(fAvailable);
    }

    // Sends from the given call on (0: every one) raise; -1: none does.
    void FailFrom(int call) {
        std::lock_guard<std::mutex> guard(mutex);
        iFailFrom = call;
        iSendCalls = 0;
    }
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> guard(mutex);
        return vecSent;
    }
    std::string SentBytes() {
        std::string all;
        for (const std::string& message : Sent()) all += message;
        return all;
    }

    std::atomic<size_t> iMaxMessageSize{65536};
    std::atomic<size_t> iBufferedAmount{0};
    std::atomic<int> iCloses{0};

  private:
    void Set(std::function<void()>& slot, std::function<void()> handler) {
        std::lock_guard<std::mutex> guard(mutex);
        slot = std::move(handler);
    }
    void Fire(const std::function<void()>& slot) {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> guard(mutex);
            handler = slot;
        }
        if (handler) handler();
    }

    std::mutex mutex;
    std::function<void()> fOpen, fClosed, fLow, fAvailable;
    std::deque<rtc::message_variant> queueIncoming;
    std::vector<std::string> vecSent;
    int iFailFrom = -1;
    int iSendCalls = 0;
};

std::string Bytes(size_t length, uint32_t seed) {
    std::vector<unsigned char> pattern = Pattern(seed, length);
    return std::string(pattern.begin(), pattern.end());
}

// A client with one pipe: the stand-in channel on one side of a pair, the test's partner on
// the other, set up as the port forward sets up its own.
class PipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RunOnLoop(client, [&] {
            bufferevent* pair[2] = {nullptr, nullptr};
            ASSERT_EQ(0,
                      bufferevent_pair_new(client.pEventBase.get(), BEV_OPT_CLOSE_ON_FREE, pair));
            partner = pair[0];
            local = pair[1];
            bufferevent_setcb(partner, Partner_Read, nullptr, Partner_Event, this);
            bufferevent_enable(partner, EV_READ | EV_WRITE);
            iPid = client.iNextPid;
            client.mapPipedBE[iPid] = local;
            client.mapDataChannel[iPid] = channel;
            bufferevent_enable(local, EV_READ | EV_WRITE);
            std::shared_ptr<rtc::DataChannel> base = channel;
            client.SetPipe(base, local);
        });
    }

    void TearDown() override {
        RunOnLoop(client, [&] {
            // Whatever the test left standing of the pipe goes with the partner.
            auto piped = client.mapPipedBE.find(iPid);
            if (piped != client.mapPipedBE.end()) {
                bufferevent_flush(partner, EV_WRITE, BEV_FINISHED);
            }
        });
        Settle();
        RunOnLoop(client, [&] {
            bufferevent_free(partner);
            client.mapDataChannel.clear();
        });
        channel->detach();
    }

    // Lets every deferred callback and queued task of the loop run.
    void Settle() {
        for (int i = 0; i < 5; ++i) RunOnLoop(client, [] {});
    }

    bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 500; ++i) {
            if (GetOnLoop<bool>(client, done)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void PartnerWrites(const std::string& bytes) {
        RunOnLoop(client, [&] { bufferevent_write(partner, bytes.data(), bytes.size()); });
        Settle();
    }

    bool LocalReads() {
        return GetOnLoop<bool>(client, [&] {
            return client.mapPipedBE.count(iPid) > 0 && (bufferevent_get_enabled(local) & EV_READ);
        });
    }

    static void Partner_Read(bufferevent* partner, void* arg) {
        auto* test = static_cast<PipeTest*>(arg);
        evbuffer* input = bufferevent_get_input(partner);
        const size_t length = evbuffer_get_length(input);
        std::string bytes(length, '\0');
        evbuffer_remove(input, bytes.data(), length);
        test->strReceived += bytes;
    }
    static void Partner_Event(bufferevent*, short events, void* arg) {
        auto* test = static_cast<PipeTest*>(arg);
        if (events & BEV_EVENT_EOF) test->iEofAt = int(test->strReceived.size());
    }

    Velmira_RTC_Client client;
    std::shared_ptr<StandInChannel> channel = std::make_shared<StandInChannel>();
    bufferevent* partner = nullptr;
    bufferevent* local = nullptr;
    int iPid = -1;
    // The partner's side, on the loop only.
    std::string strReceived;
    int iEofAt = -1;  // how much the partner had received when the end of stream came
};

TEST_F(PipeTest, WaitingInputLeavesInMessagesOfTheLargestSizeInOneRun) {
    const std::string bytes = Bytes(200000, 1);
    PartnerWrites(bytes);
    const std::vector<std::string> sent = channel->Sent();
    std::vector<size_t> sizes;
    for (const std::string& message : sent) sizes.push_back(message.size());
    EXPECT_EQ((std::vector<size_t>{65536, 65536, 65536, 3392}), sizes);
    EXPECT_EQ(bytes, channel->SentBytes());
}

TEST_F(PipeTest, PausesAboveTheMarkAndResumesOnTheLowSignal) {
    struct Case {
        size_t buffered;
        bool paused;
    };
    for (const Case& c : {Case{524288, false}, Case{524289, true}}) {
        SCOPED_TRACE(c.buffered);
        channel->iBufferedAmount = c.buffered;
        PartnerWrites("x");
        EXPECT_EQ(!c.paused, LocalReads());
    }
    // What the partner writes while paused waits on its side of the pair.
    const size_t before = channel->SentBytes().size();
    const std::string waiting = Bytes(70000, 2);
    PartnerWrites(waiting);
    EXPECT_EQ(before, channel->SentBytes().size());

    channel->iBufferedAmount = 0;
    channel->FireLow();
    ASSERT_TRUE(WaitFor([&] { return channel->SentBytes().size() == before + waiting.size(); }));
    EXPECT_TRUE(LocalReads());
    EXPECT_EQ(waiting, channel->SentBytes().substr(before));
}

TEST_F(PipeTest, AFailedSendLosesNoByteAndTheBytesLeaveWhenTheChannelOpens) {
    // No send goes through (the channel is not open yet), or the second of a run fails.
    for (int failFrom : {0, 1}) {
        SCOPED_TRACE(failFrom);
        const std::string before = channel->SentBytes();
        const std::string bytes = Bytes(150000, uint32_t(10 + failFrom));
        channel->FailFrom(failFrom);
        PartnerWrites(bytes);
        EXPECT_EQ(before.size() + (failFrom == 0 ? 0 : 65536), channel->SentBytes().size());
        EXPECT_TRUE(GetOnLoop<bool>(client, [&] { return client.mapPipedBE.count(iPid) > 0; }));

        channel->FailFrom(-1);
        channel->FireOpen();
        ASSERT_TRUE(
            WaitFor([&] { return channel->SentBytes().size() == before.size() + bytes.size(); }));
        EXPECT_EQ(before + bytes, channel->SentBytes());
    }
}

TEST_F(PipeTest, MessagesReachThePartnerAsTheirBytesInOrder) {
    const std::string binary = Bytes(5000, 3);
    rtc::binary message(binary.size());
    std::memcpy(message.data(), binary.data(), binary.size());
    channel->Deliver(std::move(message));
    channel->Deliver(std::string("text too"));
    ASSERT_TRUE(WaitFor([&] { return strReceived.size() == binary.size() + 8; }));
    EXPECT_EQ(binary + "text too", GetOnLoop<std::string>(client, [&] { return strReceived; }));
}

TEST_F(PipeTest, TheLocalSideEndingClosesTheChannelAndFreesTheLocalSideAtOnce) {
    RunOnLoop(client, [&] { bufferevent_flush(partner, EV_WRITE, BEV_FINISHED); });
    ASSERT_TRUE(WaitFor([&] { return client.mapPipedBE.count(iPid) == 0; }));
    EXPECT_EQ(1, channel->iCloses);
    EXPECT_TRUE(GetOnLoop<bool>(client, [&] { return client.mapDataChannel.count(iPid) > 0; }));

    channel->FireClosed();
    EXPECT_TRUE(WaitFor([&] { return client.mapDataChannel.count(iPid) == 0; }));
}

TEST_F(PipeTest, TheChannelClosingWithNothingQueuedTellsThePartnerAndFreesTheLocalSide) {
    channel->FireClosed();
    ASSERT_TRUE(WaitFor([&] { return iEofAt == 0; }));
    EXPECT_TRUE(WaitFor([&] {
        return client.mapPipedBE.count(iPid) == 0 && client.mapDataChannel.count(iPid) == 0;
    }));
    EXPECT_EQ(0, channel->iCloses);
}

TEST_F(PipeTest, TheChannelClosingWithOutputQueuedHandsItOnThenTellsThePartner) {
    // The partner stops taking, so the message stays in the local output.
    RunOnLoop(client, [&] { bufferevent_disable(partner, EV_READ); });
    const std::string queued = Bytes(10240, 4);
    rtc::binary message(queued.size());
    std::memcpy(message.data(), queued.data(), queued.size());
    channel->Deliver(std::move(message));
    ASSERT_TRUE(WaitFor(
        [&] { return evbuffer_get_length(bufferevent_get_output(local)) == queued.size(); }));

    channel->FireClosed();
    ASSERT_TRUE(WaitFor([&] { return client.mapDataChannel.count(iPid) == 0; }));
    Settle();
    EXPECT_EQ(1u, GetOnLoop<size_t>(client, [&] { return client.mapPipedBE.count(iPid); }));
    EXPECT_EQ(-1, GetOnLoop<int>(client, [&] { return iEofAt; }));

    RunOnLoop(client, [&] { bufferevent_enable(partner, EV_READ); });
    ASSERT_TRUE(WaitFor([&] { return client.mapPipedBE.count(iPid) == 0; }));
    EXPECT_TRUE(WaitFor([&] { return iEofAt == int(queued.size()); }));
    EXPECT_EQ(queued, GetOnLoop<std::string>(client, [&] { return strReceived; }));
}

TEST(PipeIds, CountFromZeroAndAreNotReused) {
    LogCapture log;
    Velmira_RTC_Client client;
    auto channel = std::make_shared<StandInChannel>();
    std::vector<bufferevent*> partners;
    for (int i = 0; i < 2; ++i) {
        RunOnLoop(client, [&] {
            bufferevent* pair[2] = {nullptr, nullptr};
            ASSERT_EQ(0,
                      bufferevent_pair_new(client.pEventBase.get(), BEV_OPT_CLOSE_ON_FREE, pair));
            partners.push_back(pair[0]);
            client.mapPipedBE[client.iNextPid] = pair[1];
            client.mapDataChannel[client.iNextPid] = channel;
            bufferevent_enable(pair[1], EV_READ | EV_WRITE);
            std::shared_ptr<rtc::DataChannel> base = channel;
            client.SetPipe(base, pair[1]);
            // The first pipe ends before the second is made.
            if (i == 0) bufferevent_flush(pair[0], EV_WRITE, BEV_FINISHED);
        });
        for (int settle = 0; settle < 5; ++settle) RunOnLoop(client, [] {});
    }
    EXPECT_EQ(0u, GetOnLoop<size_t>(client, [&] { return client.mapPipedBE.count(0); }));
    RunOnLoop(client, [&] { bufferevent_flush(partners[1], EV_WRITE, BEV_FINISHED); });
    for (int settle = 0; settle < 5; ++settle) RunOnLoop(client, [] {});
    RunOnLoop(client, [&] {
        for (bufferevent* partner : partners) bufferevent_free(partner);
        client.mapDataChannel.clear();
    });
    channel->detach();
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("SetPipe 0\n"));
    EXPECT_NE(std::string::npos, text.find("SetPipe 1\n"));
    EXPECT_EQ(std::string::npos, text.find("SetPipe 2\n"));
}

}  // namespace
