#pragma once
// Diagnostic helpers of the library: an error registry that reports an error once it has
// recurred, a processor-time stopwatch and the call-stack text.

#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "base/json.h"

class Error {
  public:
    Error();
    Error(std::string type, std::string id, std::string info, std::string msg, long size);
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;

    void Print();
    Json toJson();

    std::string strType;
    std::string strID;
    std::string strInfo;
    std::string strMsg;
    int64_t i64Size = 0;
    int64_t i64Time = 0;
};

class ErrorManager {
  public:
    void Add(std::string type, std::string id, std::string info, std::string msg, long size);
    bool HasError();
    bool Check(std::string info);
    void List();
    Json GetJsonList();
    void ResetID(std::string id);
    void ResetInfo(std::string info);

  private:
    // An error is reported from its third addition on.
    static constexpr int kReportAfter = 2;
    static constexpr int kJsonListCap = 100;

    std::map<std::string, Error> mapError;
    std::map<std::string, int> mapErrorCount;
    std::recursive_mutex mutexError;
};

class Timer {
  public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    void print(std::string label);

  private:
    int64_t i64Clock;
};

// One line per frame of the calling thread's stack ("<index> <symbol>\n"), from the
// caller's frame on.
std::string FunctionStack();
