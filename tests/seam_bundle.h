// One object of all seven seams, handed to a run as its whole system: the fakes on one
// timeline, or a system's real seams with one step changed by a test.
#pragma once

#include "platform/system.h"

namespace quorvin {

template <typename ConsoleSeam, typename FilesSeam, typename LocksSeam, typename ProcessesSeam,
          typename ClockSeam, typename EnvironmentSeam, typename HttpSeam>
class SeamBundle : public ConsoleSeam,
                   public FilesSeam,
                   public LocksSeam,
                   public ProcessesSeam,
                   public ClockSeam,
                   public EnvironmentSeam,
                   public HttpSeam {
 public:
  System system() { return {*this, *this, *this, *this, *this, *this, *this}; }
  operator System() { return system(); }  // NOLINT: the bundle stands for the whole system
};

}  // namespace quorvin
