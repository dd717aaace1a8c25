// A due run's action: started after its record is stored, and told in the record and the
// system log once it ends.
#pragma once

#include <string>

#include "base/session.h"
#include "control/record_store.h"
#include "control/run_result.h"
#include "run/job.h"

namespace quorvin {

// Runs the action of a run whose record is stored as `written_lines` (with its started
// result) at `written_version`, and records how it ended. An action that could not start,
// or that failed where a failure keeps the job due, gives the previous record back.
// `due` is the schedule of the previous record, which is due again when it is given back.
int run_recorded_action(Session& session, const Job& job, RecordStore& store,
                        const StoredRecord& previous, const Schedule& due,
                        const std::string& written_lines, const std::string& written_version,
                        RunResult& result);

}  // namespace quorvin
