// The cores the agent may run on follow its CPU affinity (taskset, a container's cpuset), not
// the machine's count: more rendering threads than cores only wait for each other.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/system.h"

namespace {

TEST(UsableCores, FollowTheAffinityNotTheMachine) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));

    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned limited = platform::usable_cores();
    unsigned in_thread = 0;
    std::thread([&] { in_thread = platform::usable_cores(); }).join();  // inherited
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(limited, 1u);
    EXPECT_EQ(in_thread, 1u);
    EXPECT_LE(platform::usable_cores(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
