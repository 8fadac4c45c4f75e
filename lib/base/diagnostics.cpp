#include "base/diagnostics.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "base/clock.h"
#include "base/log.h"

Error::Error() : i64Time(ClockTime()) {}

Error::Error(std::string type, std::string id, std::string info, std::string msg, long size)
    : strType(std::move(type)),
      strID(std::move(id)),
      strInfo(std::move(info)),
      strMsg(std::move(msg)),
      i64Size(size),
      i64Time(ClockTime()) {}

void Error::Print() {
    LogPrintf("\nType: %s\nID: %s\nInfo: %s\nMsg: %s\nSize: %ld\n", strType.c_str(), strID.c_str(),
              strInfo.c_str(), strMsg.c_str(), static_cast<long>(i64Size));
}

Json Error::toJson() {
    Json json;
    json.AddObject("type", Json(strType));
    json.AddObject("id", Json(strID));
    json.AddObject("info", Json(strInfo));
    json.AddObject("msg", Json(strMsg));
    json.AddObject("size", Json(static_cast<long>(i64Size)));
    return json;
}

void ErrorManager::Add(std::string type, std::string id, std::string info, std::string msg,
                       long size) {
    std::lock_guard<std::recursive_mutex> guard(mutexError);
    Error error(std::move(type), id, info, std::move(msg), size);
    LogPrintf("AddError ID %s\n", id.c_str());
    LogPrintf("AddError Info %s\n", info.c_str());
    mapError[info] = error;
    ++mapErrorCount[info];
}

bool ErrorManager::HasError() {
    std::lock_guard<std::recursive_mutex> guard(mutexError);
    if (mapError.empty()) return false;
    for (const auto& [info, count] : mapErrorCount) {
        if (count > kReportAfter) return true;
    }
    return false;
}

bool ErrorManager::Check(std::string info) {
    std::lock_guard<std::recursive_mutex> guard(mutexError);
    auto it = mapErrorCount.find(info);
    return it != mapErrorCount.end() && it->second > kReportAfter;
}

void ErrorManager::List() {
    std::lock_guard<std::recursive_mutex> guard(mutexError);
    for (auto& [info, error] : mapError) error.Print();
}

Json ErrorManager::GetJsonList() {
    std::lock_guard<std::recursive_mutex> guard(mutexError);
    Json list(Json::Array);
    int added = 0;
    for (auto& [info, error] : mapError) {
        if (added >= kJsonListCap) break;
        if (mapErrorCount[info] > kReportAfter) {
            list.ArrayAdd(error.toJson());
            ++added;
        }
    }
    return list;
}

void ErrorManager::ResetID(std::string id) {
    std::lock_guard<std::recursive_mutex> guard(mutexError);
    for (auto it = mapError.begin(); it != mapError.end();) {
        if (it->second.strID == id) {
            LogPrintf("ResetError ID %s\n", id.c_str());
            mapErrorCount.erase(it->first);
            it = mapError.erase(it);
        } else {
            ++it;
        }
    }
}

void ErrorManager::ResetInfo(std::string info) {
    std::lock_guard<std::recursive_mutex> guard(mutexError);
    auto it = mapError.find(info);
    if (it == mapError.end()) return;
    LogPrintf("ResetError INFO %s\n", info.c_str());
    mapError.erase(it);
    mapErrorCount.erase(info);
}

Timer::Timer() : i64Clock(clock()) {}

Timer::~Timer() {
    float seconds = static_cast<float>(clock() - i64Clock) / 1000000.0f;
    LogPrintf("Timer end %.3f sec\n", seconds);
}

void Timer::print(std::string label) {
    int64_t now = clock();
    float seconds = static_cast<float>(now - i64Clock) / 1000000.0f;
    LogPrintf("Timer %s %.3f sec\n", label.c_str(), seconds);
    i64Clock = clock();
}

std::string FunctionStack() {
    constexpr int kMaxFrames = 128;
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    std::unique_ptr<char*, decltype(&free)> symbols(backtrace_symbols(frames, count), &free);
    if (!symbols) return "";
    std::string text;
    for (int i = 1; i < count; ++i) {
        text += std::to_string(i) + " " + symbols.get()[i] + "\n";
    }
    return text;
}
