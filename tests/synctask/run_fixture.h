#pragma once
// A sync task whose run goes on the process's scaled clock (a second passes in a
// millisecond), with helpers to wait for what its threads do.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "net/file_media.h"
#include "net/http_client.h"
#include "support/scaled_clock.h"
#include "sync_task_fixture.h"

class SyncRunTest : public SyncTaskTest {
  protected:
    // Waits, in real time, for `done` to hold; false after ten seconds.
    static bool WaitFor(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Virtual seconds since the scaled clock was made.
    static double Now() {
        return std::chrono::duration<double>(ProcessScaledClock().Elapsed()).count();
    }

    // A transfer job that runs until it is aborted and then ends as an aborted transfer
    // does, with code 42, which it also leaves in `endCode`.
    static ::Task::Job AbortableJob(std::atomic<bool>& bStarted, std::atomic<int>& endCode) {
        return ::Task::Job([&bStarted, &endCode](::Task* transfer) {
            File_Media* media = transfer->GetFileMedia();
            bStarted = true;
            while (!media->IsAbort()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            HttpException aborted(CURLE_ABORTED_BY_CALLBACK, "aborted");
            endCode = aborted.GetCode();
            throw aborted;
        });
    }

    ScopedClock scope{ProcessScaledClock()};
};
