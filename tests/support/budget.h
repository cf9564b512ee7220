// Loop budgets of the heavier tests, which shrink in slow runs (sanitizer
// builds and emulated runs are several times slower).
#pragma once

namespace crateward::testing {

// True when the tests and the server they start carry a sanitizer.
bool sanitized_build();

// A sanitizer build, or CRATEWARD_SLOW_TESTS set and not empty.
bool slow_run();

// A loop count for this run: `count`, or a quarter of it (at least 1) in a
// slow run.
int budget(int count);

}  // namespace crateward::testing
