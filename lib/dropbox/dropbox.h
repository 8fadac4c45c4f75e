#pragma once
// The Dropbox driver. Its failures that a sync task tells apart are declared here ahead of
// the rest of the driver.

#include <stdexcept>

class Dropbox {
  public:
    // The task's root is no longer a folder the account can reach; the remote indexer is not
    // run again until the task is restarted.
    class InvalidRoot : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };
};
