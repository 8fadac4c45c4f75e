#pragma once
// A Yandex Disk credential signed in against tests/fakes/yandex_fake.py, for the suites and
// benchmarks that need a driver but do not test the sign-in itself.

#include <memory>
#include <string>

#include "fake_service.h"

class YandexOauth;

// Writes services.json into `etcFolder` and signs in through the fake's code flow, the token
// file at `tokenPath`.
std::unique_ptr<YandexOauth> SignInToYandexFake(FakeService& fake, const std::string& etcFolder,
                                                const std::string& tokenPath);
