/*
 * Fills fields throughout the shared job record, clears it, and checks that they are empty and the
 * job state is idle.
 */
#include "print/job_record.h"

#include <gtest/gtest.h>

#include <cstring>

#include "print/print_path.h"

namespace print {
namespace {

TEST(JobRecordTest, ClearingEndsTheJobAndEmptiesEveryField) {
  JobRecord& r = Job();
  std::strcpy(r.p.job_name, "Order 123456 flowers");
  r.p.width = 19200;
  // High indices are used here and below so that a clear covering only the front of an array would
  // be noticed.
  r.p.step_table[31] = 7;
  r.p.head_setup[7][7].nozzles = 1280;
  r.swathes_in_flight.store(3);
  r.printed_length_m.store(1.5f);
  r.control_flags[3].store(1);
  r.three_phase_noise[65535] = 9;
  JobState.store(3);
  ClearJobRecord();
  EXPECT_EQ(JobState.load(), kJobIdle);
  EXPECT_STREQ(r.p.job_name, "");
  EXPECT_EQ(r.p.width, 0);
  EXPECT_EQ(r.p.step_table[31], 0);
  EXPECT_EQ(r.p.head_setup[7][7].nozzles, 0);
  EXPECT_EQ(r.swathes_in_flight.load(), 0);
  EXPECT_EQ(r.printed_length_m.load(), 0.0f);
  EXPECT_EQ(r.control_flags[3].load(), 0);
  EXPECT_EQ(r.three_phase_noise[65535], 0);
}

}  // namespace
}  // namespace print
