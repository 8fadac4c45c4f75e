#pragma once
// A Baidu Netdisk credential signed in against tests/fakes/baidu_fake.py, for the suites and
// benchmarks that need a driver but do not test the sign-in itself.

#include <memory>
#include <string>

#include "fake_service.h"

class BaiduOauth;

// Writes services.json into `etcFolder` and signs in through the fake's code flow, the token
// file at `tokenPath`.
std::unique_ptr<BaiduOauth> SignInToBaiduFake(FakeService& fake, const std::string& etcFolder,
                                              const std::string& tokenPath);
