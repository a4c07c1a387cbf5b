#pragma once
// The error every print route throws for a job that cannot be printed.
#include <stdexcept>

namespace print_engine {

// A failure to print; what() is the message text the job executor classifies and reports.
class PrintError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace print_engine
