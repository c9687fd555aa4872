#pragma once
// A short soak as a test: every cycle ends as it should, each kind comes at least once, and the
// descriptors and threads come back (what the test bed keeps by itself not counted).
#include <gtest/gtest.h>

#include <cstdio>

#include "soak/soak_run.h"

namespace orbitrack::soak {

inline void runShortSoak(Transport transport, int cycles) {
  Options options;
  options.cycles = cycles;
  options.transport = transport;
  const Report report = run(options);
  print(report, stdout);
  ASSERT_TRUE(report.passed()) << report.failure;
  EXPECT_EQ(report.cyclesDone, cycles);
  for (int k = 0; k < kCycleKindCount; ++k) {
    EXPECT_GE(report.kinds[static_cast<std::size_t>(k)], 1) << kindName(static_cast<CycleKind>(k));
  }
  EXPECT_EQ(report.after.descriptors, report.allowedAfter().descriptors);
  EXPECT_EQ(report.after.threads, report.allowedAfter().threads);
  EXPECT_GT(report.reportsLost, 0u) << "the lossy cycle lost no report";
}

}  // namespace orbitrack::soak
