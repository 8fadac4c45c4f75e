// A sync task's failed files: the weight of failures per file, the files reported as failed,
// and their list in the task folder.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "daemon/state.h"
#include "engine/sync_task.h"
#include "net/sign_in_refused.h"
#include "net/sign_in_wait.h"
#include "net/throttle.h"

namespace {

// The records as the list file holds them, for telling whether the list changed.
std::string ListText(const std::vector<FailedFileInfo>& list) {
    std::string text;
    for (const FailedFileInfo& record : list) {
        text += record.strPath + '\0' + record.strType + '\0' + std::to_string(record.i64Size) +
                '\0' + record.strErrorMsg + '\0';
    }
    return text;
}

// Waits before a failed file is tried again: the first lets the local indexer settle a
// change that raced the decision, the second lets the change feed be read, and a file that
// failed for good is looked at again now and then in case what stood in its way went away.
constexpr time_t kFirstRetrySeconds = 15;
constexpr time_t kSecondRetrySeconds = 150;
constexpr time_t kFailedRetrySeconds = 30 * 60;

time_t RetryWait(int weight) {
    if (weight <= 1) return kFirstRetrySeconds;
    if (weight == 2) return kSecondRetrySeconds;
    return kFailedRetrySeconds;
}

// The weight that sets a file aside at once: what retrying cannot cure.
constexpr int kSetAsideWeight = 3;

// A throttled request has already waited out what the service asked, up to its bound; its
// entry then rests before the next try, longer each time the service pushes back again.
constexpr time_t kThrottledFirstWait = 30;
constexpr time_t kThrottledLongestWait = 10 * 60;

time_t ThrottledWait(int tries) {
    time_t wait = kThrottledFirstWait;
    for (int i = 1; i < tries && wait < kThrottledLongestWait; ++i) wait *= 2;
    return std::min(wait, kThrottledLongestWait);
}

int ErrorCode(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system ? system->code().value() : 0;
}

}  // namespace

void SyncTask::AddFailedFileInfo(std::string path, std::string type, long size, std::string message,
                                 int weight) {
    AddFailure(path, type, size, message, weight, 0);
}

void SyncTask::AddFailure(const std::string& path, const std::string& type, long size,
                          const std::string& message, int weight, int code) {
    std::string joined;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexConf);
        joined = Path_Join(taskConf.strLocalRoot, path);
    }
    std::lock_guard<std::recursive_mutex> guard(mutexFailed);
    LogPrintf("AddFailedFileInfo %s %s %s %d\n", type.c_str(), path.c_str(), message.c_str(),
              weight);
    auto found = mFailed.find(path);
    if (found != mFailed.end()) {
        found->second.Set(joined, type, size, message, found->second.iFailedCount + weight);
    } else {
        found = mFailed.emplace(path, FailedFileInfo(joined, type, size, message, weight)).first;
    }
    FailedFileInfo& record = found->second;
    record.iErrorCode = code;
    if (code == kThrottled) {
        ++record.iThrottledTries;
        record.i64NextTry = ClockTime() + ThrottledWait(record.iThrottledTries);
    } else {
        record.iThrottledTries = 0;
        record.i64NextTry = ClockTime() + RetryWait(record.iFailedCount);
    }
    bNewEvent = true;
}

void SyncTask::RecordFailure(const std::string& path, const std::string& type, long size,
                             const std::exception& error, int weight) {
    if (IsSignInRefused(error)) {
        // Not the file's fault: the task holds until the service takes a request again, and
        // the row is decided afresh then.
        HoldForSignIn();
        return;
    }
    const int code = ErrorCode(error);
    if (IsThrottledError(error)) {
        AddFailure(path, type, size, error.what(), 0, code);
        return;
    }
    if (code == kNoSpace) {
        SetTaskError(type == "download" ? SyncStatus::LOCAL_NO_SPACE : SyncStatus::REMOTE_NO_SPACE);
    }
    if (code == kNameRefused || code == kNoSpace) weight = std::max(weight, kSetAsideWeight);
    AddFailure(path, type, size, error.what(), weight, code);
}

void SyncTask::ResetFailedFileInfo(std::string path) {
    std::lock_guard<std::recursive_mutex> guard(mutexFailed);
    if (mFailed.erase(path) == 0) return;
    LogPrintf("ResetFailedFileInfo %s\n", path.c_str());
    bNewEvent = true;
}

std::map<std::string, FailedFileInfo> SyncTask::GetFailedFileInfo() {
    int iTaskID = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexConf);
        iTaskID = taskConf.iTaskID;
    }
    std::lock_guard<std::recursive_mutex> guard(mutexFailed);
    std::map<std::string, FailedFileInfo> result;
    std::vector<FailedFileInfo> list;
    for (const auto& [path, record] : mFailed) {
        if (record.iFailedCount > 2) {
            result.emplace(path, record);
            list.push_back(record);
        }
    }
    // The sync loop asks every pass: the file is written only when the list changed since
    // this run last wrote it.
    std::string text = ListText(list);
    if (!bFailedListWritten || text != strFailedListWritten) {
        FailedFileInfo::SaveList(strUser, connConf.iConnectionID, iTaskID, list);
        strFailedListWritten = std::move(text);
        bFailedListWritten = true;
    }
    return result;
}

SyncTask::FailedWaits SyncTask::GetFailedWaits(time_t now) {
    std::lock_guard<std::recursive_mutex> guard(mutexFailed);
    FailedWaits waits;
    for (auto& [path, record] : mFailed) {
        if (record.i64NextTry <= now) {
            // A try that came by its time: the next listing may bring one forward again.
            if (record.i64NextTry != 0) record.bListingTry = false;
            continue;
        }
        waits.vecPaths.push_back(path);
        const time_t next = static_cast<time_t>(record.i64NextTry);
        if (waits.tNextTry == 0 || next < waits.tNextTry) waits.tNextTry = next;
        // A throttled entry is still on its way, whatever its earlier failures weigh.
        if (record.iFailedCount > 2 && record.iErrorCode != kThrottled) {
            ++waits.nFailed;
        } else {
            waits.bRetrying = true;
        }
    }
    return waits;
}

void SyncTask::RetryFailedFilesNow() {
    std::lock_guard<std::recursive_mutex> guard(mutexFailed);
    if (mFailed.empty()) return;
    LogPrintf("RetryFailedFilesNow %zu\n", mFailed.size());
    // Once per wait: a failure that itself asks for a listing (a name the service says is
    // taken) would otherwise be tried again after every listing it caused.
    for (auto& [path, record] : mFailed) {
        // The service asked for the wait of a throttled entry, and a name it refuses stays
        // refused however often it is listed.
        if (record.iErrorCode == kThrottled || record.iErrorCode == kNameRefused) continue;
        if (record.bListingTry) continue;
        record.bListingTry = true;
        record.i64NextTry = 0;
    }
    bNewEvent = true;
}

void SyncTask::CheckFailedFileInfoSpace() {
    std::lock_guard<std::recursive_mutex> guard(mutexFailed);
    const std::string noSpace = strerror(ENOSPC);
    bool bDownloadShort = false;
    bool bUploadShort = false;
    for (auto entry = mFailed.begin(); entry != mFailed.end();) {
        const FailedFileInfo& record = entry->second;
        const bool bDownload = record.strType == "download";
        const bool bNoSpace = record.iErrorCode == kNoSpace || record.strErrorMsg == noSpace;
        if (!bNoSpace || (!bDownload && record.strType != "upload")) {
            ++entry;
            continue;
        }
        // A side that is not open cannot tell its room: the entry waits.
        FileSystem* side = bDownload ? static_cast<FileSystem*>(pLocalFS) : pRemoteFS;
        if (side && side->GetFreeSpace() >= record.i64Size) {
            LogPrintf("CheckFailedFileInfoSpace erase %s\n", record.strPath.c_str());
            entry = mFailed.erase(entry);
            bNewEvent = true;
            continue;
        }
        (bDownload ? bDownloadShort : bUploadShort) = true;
        ++entry;
    }
    if (!bDownloadShort) ResetTaskError(SyncStatus::LOCAL_NO_SPACE);
    if (!bUploadShort) ResetTaskError(SyncStatus::REMOTE_NO_SPACE);
}

void SyncTask::ClearFailedFileInfo() {
    std::lock_guard<std::recursive_mutex> guard(mutexFailed);
    mFailed.clear();
}

size_t SyncTask::CountThrottled() {
    const time_t now = ClockTime();
    std::lock_guard<std::recursive_mutex> guard(mutexFailed);
    // Once its try has come, the row is among the pending ones.
    return static_cast<size_t>(
        std::count_if(mFailed.begin(), mFailed.end(), [now](const auto& entry) {
            return entry.second.iErrorCode == kThrottled && entry.second.i64NextTry > now;
        }));
}

void SyncTask::HoldForSignIn() {
    std::lock_guard<std::recursive_mutex> guard(mutexTaskError);
    // Several workers meet the same refusal: the first one starts the hold, and only the
    // hold's own tries make its wait grow.
    if (setTaskError.count(SyncStatus::AUTH_FAILED) != 0) return;
    LogPrintf("Sign-in refused, holding the task for %d s\n", SignInRetrySeconds(iSignInRefusals));
    tSignInRetry = ClockTime() + SignInRetrySeconds(iSignInRefusals);
    SetTaskError(SyncStatus::AUTH_FAILED);
}

void SyncTask::ProbeSignIn() {
    if (!IsTaskError(SyncStatus::AUTH_FAILED) || ClockTime() < tSignInRetry || !pRemoteFS) return;
    std::string root;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexConf);
        root = taskConf.strRemoteRoot;
    }
    try {
        pRemoteFS->GetFileInfoUncached(root);
    } catch (const std::exception& e) {
        if (IsSignInRefused(e)) {
            ++iSignInRefusals;
            LogPrintf("Sign-in still refused %s, next try in %d s\n", e.what(),
                      SignInRetrySeconds(iSignInRefusals));
        } else {
            // Says nothing of the sign-in: tried again after the same wait.
            LogPrintf("Sign-in check failed %s\n", e.what());
        }
        tSignInRetry = ClockTime() + SignInRetrySeconds(iSignInRefusals);
        return;
    }
    LogPrintf("Sign-in accepted again\n");
    iSignInRefusals = 0;
    ResetTaskError(SyncStatus::AUTH_FAILED);
    bNewEvent = true;
}
