// The syncs of the test process: the test binary defines fsync and fdatasync itself, so that
// every sync the store's code makes is recorded (the path of the descriptor at that moment,
// and which call) before it reaches the kernel.
#pragma once

#include <string>
#include <vector>

namespace ovra_blobs::testing {

struct SyncCall {
  std::string path;        // what /proc/self/fd names the descriptor as
  bool data_only = false;  // fdatasync rather than fsync
};

// The syncs recorded since the last clear, in order.
std::vector<SyncCall> recorded_syncs();
void clear_recorded_syncs();

}  // namespace ovra_blobs::testing
