#pragma once
// The pieces of logged requests that the tests of lookups, operations and transfers read,
// and the fake's search index lag.

#include <string>
#include <vector>

#include "base/json.h"
#include "driver_test.h"

class BaiduRequestsTest : public BaiduDriverTest {
  protected:
    static constexpr const char* kFile = "/rest/2.0/xpan/file";
    static constexpr const char* kSuperfile = "/rest/2.0/pcs/superfile2";

    // A decoded field of a logged request's url-encoded body.
    static std::string Form(const Json& request, const std::string& name, bool* found = nullptr) {
        Json asQuery;
        asQuery.AddObject("query", request["body"]);
        return Query(asQuery, name, found);
    }
    // The logged requests to the file endpoint with "method" = `method`, oldest first.
    std::vector<Json> FileRequests(const std::string& method) {
        std::vector<Json> found;
        for (const Json& request : RequestsTo(kFile)) {
            if (Query(request, "method") == method) found.push_back(request);
        }
        return found;
    }
    // Changes reach the search only after `searches` further searches; 0 puts the search
    // in step with the tree.
    void SetSearchLag(int searches) {
        fake->Control("baidu/search_lag",
                      searches == 0 ? "{}" : "{\"searches\": " + std::to_string(searches) + "}");
    }
};
