// Times the status reads the page makes every 3 s while automatic sync is on, daemon_status and
// daemon_activity, as the page calls them: through the bridge's router and the command
// dispatcher, as tasks on the shared executor, each timed from the call until its answer is
// in. The data root holds registered projects whose activity journals are full (100 records
// each). Beside them, the same journal files read and parsed with the strict JSON reader alone,
// the floor a read cannot go below.
//
// Usage: command_bench [projects] [calls]   (default: 50 200)
// Prints the median and the 99th percentile of each, and the ratio of the medians. The work
// folder is made under $TMPDIR (or /tmp), used as HOME, and removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "full_journals.h"
#include "kestravon/support/entropy.h"
