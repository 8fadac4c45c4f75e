#pragma once
// A Dropbox credential signed in against tests/fakes/dropbox_fake.py, for the suites and
// benchmarks that need a driver but do not test the sign-in itself.

#include <memory>
#include <string>

#include "fake_service.h"

class DropboxOauth;

// Writes services.json into `etcFolder` and signs in through the fake's code flow (offline
// access, so the token renews), the token file at `tokenPath`.
std::unique_ptr<DropboxOauth> SignInToDropboxFake(FakeService& fake, const std::string& etcFolder,
                                                  const std::string& tokenPath);
