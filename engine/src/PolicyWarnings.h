// What `zeph check` warns of beyond the format's messages: a policy that
// reads cleanly but can never work as written. Each helper reports through
// the sink's Warn (only while Check captures a report; Start shows nothing
// new). They run on the thread that reads the policy.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class CPolicySink;

namespace policywarnings {

// A trace the replay would read: the file, its section and its entries.
void CheckTrace(const CPolicySink& sink, const std::string& path, const std::string& area);
// A category text that creates no awareness.
void UnknownCategory(const CPolicySink& sink, const std::string& category);
// A comparison whose awareness names no source defined before it.
void NoSource(const CPolicySink& sink, const std::string& name);
// BETWEEN with the lower bound above the upper: never holds.
void BoundsNeverHold(const CPolicySink& sink, double lower, double upper);
// A rule dropped for the id limit; said once per reading (*said).
void IdLimit(const CPolicySink& sink, int limit, bool* said);
// A parameter the component's SetConfParam refused.
void Refused(const CPolicySink& sink, const char* component, const char* key, const char* value,
             bool step);
// An attribute of a rule or a condition's operation element that nothing
// reads, with the nearest of the names that are read (known) and a hint.
void UnknownAttribute(const CPolicySink& sink, const std::string& element, std::string_view name,
                      std::initializer_list<const char*> known, const std::string& hint);
// A data location the category's awareness cannot read from.
void CheckDataLoc(const CPolicySink& sink, const std::string& category, const std::string& dataLoc);
// A "Component" source whose tool is not defined (notTool false) or is no
// awareness tool (notTool true).
void ToolMissing(const CPolicySink& sink, const char* source, const char* tool, bool notTool);
// A comparison on a source the probe feeds whose bounds hold for both of
// the probe's values (always true) or for neither.
void ProbeBounds(const CPolicySink& sink, const char* source, const char* tool, const char* op,
                 double lower, double upper, bool always);
// A parameter the component's descriptor does not declare (declared: the
// names it does).
void Undeclared(const CPolicySink& sink, const char* component, const char* key,
                const std::vector<std::string>& declared);
// A comparison with a `statistic` but no (valid) `window`: the statistic is
// not used, the comparison tests the latest value.
void StatisticWithoutWindow(const CPolicySink& sink);
// A required node or attribute that is missing.
void Missing(const CPolicySink& sink, const std::string& what);

}  // namespace policywarnings
