// Policies for tests, written as a policy author writes them: the document
// around a body, a bandwidth source replaying a trace, components of the
// test scaling plug-in, and the two-rule policy most runs of the engine and
// of `zeph` start from.
#pragma once

#include <string>

namespace zephtest {

// build/lib/test/libNAME.so, one of the test plug-ins.
inline std::string PluginPath(const char* name) {
  return std::string(ZEPH_TEST_PLUGIN_DIR) + "/lib" + name + ".so";
}

// <policy> around body.
inline std::string Policy(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<policy>\n" + body + "\n</policy>\n";
}

// A trace-driven bandwidth source element; file is the trace, absolute or
// relative to the policy's folder.
inline std::string TraceSource(const std::string& name, const std::string& file) {
  return "<src name=\"" + name + "\"><category>Awareness.NetworkAware.Velbin</category>"
         "<dataloc>File</dataloc><param name=\"fileDir\">" + file +
         "</param><param name=\"fileArea\">trace</param></src>";
}

// A component element named NAME from the test scaling plug-in.
inline std::string ScaleComponent(const std::string& name, const std::string& params = "") {
  return "<c name=\"" + name + "\"><location>" + PluginPath("engine_scale") + "</location>" +
         params + "</c>";
}

// Two rules over one trace, source "bw": low bandwidth (below 100) doubles,
// high bandwidth (above 500) adds one then doubles. firstStep: parameter
// elements of the first rule's step.
inline std::string TwoRulePolicy(const std::string& traceFile,
                                 const std::string& firstStep = "") {
  return Policy("<Awareness>" + TraceSource("bw", traceFile) + "</Awareness>"
                "<Components>" +
                ScaleComponent("double", "<param name=\"factor\">2</param>") +
                ScaleComponent("inc", "<param name=\"offset\">1</param>") +
                "</Components>"
                "<Rules>"
                "<r><condition><comparison op=\"SMALLER\"><awareness>bw</awareness>"
                "<upperbound>100</upperbound></comparison></condition>"
                "<Action><s c=\"double\">" + firstStep + "</s></Action></r>"
                "<r><condition><comparison op=\"BIGGER\"><awareness>bw</awareness>"
                "<lowerbound>500</lowerbound></comparison></condition>"
                "<Action><s c=\"inc\"/><s c=\"double\"/></Action></r>"
                "</Rules>");
}

}  // namespace zephtest
