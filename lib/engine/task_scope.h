#pragma once
// Which rows of a task's index its settings select, and what settings that select more rows
// do to deletions the old settings held back. Nothing here needs the daemon's process-wide
// objects, so the connection control library applies it to a stopped task's stored index.

#include <string>
#include <vector>

#include "config/task_conf.h"
#include "index/file_db.h"

// The condition on file_table rows (a selection that has PATH_KEY_SLASH) that `conf` selects.
std::string TaskPathCondition(const TaskConf& conf, const FileDB::PathRules& rules);

// The statements, for one transaction, that turn each row which `newCondition` selects and
// `oldCondition` did not, and which holds a pending deletion on one side while the other
// side is live, into a re-creation of the deleted side: its id NULL, its flags and move
// source cleared, the live side marked changed. None when the conditions are equal.
std::vector<std::string> HeldDeletionReleases(const std::string& oldCondition,
                                              const std::string& newCondition);

// The same on the stored index at `indexPath` of a task whose settings change from `before`
// to `after` while no daemon has it open, under the path rules the index records. An index
// that does not exist is left missing; one in an older layout, which records no rules, is
// left as it is.
void ReleaseStoredHeldDeletions(const std::string& indexPath, const TaskConf& before,
                                const TaskConf& after);
