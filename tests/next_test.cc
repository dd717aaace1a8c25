#include <gtest/gtest.h>

#include "run/run.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {}  // namespace
}  // namespace quorvin
