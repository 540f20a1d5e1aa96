# Writes OUTPUT: a runner executable's source with COUNT empty cases
# (case_00000, case_00001, ...), the registry the runner-scale rows time.
set(body "// Generated: ${COUNT} empty runner cases.\n#include \"runner/registry.h\"\n#include \"runner/run.h\"\n\n")
math(EXPR last "${COUNT} - 1")
foreach(i RANGE ${last})
  string(LENGTH "${i}" digits)
  math(EXPR pad "5 - ${digits}")
  string(REPEAT "0" ${pad} zeros)
  string(APPEND body "RUNNER_CASE(case_${zeros}${i}) {}\n")
endforeach()
string(APPEND body "\nint main(int argc, char** argv) {\n  return runner::run_main(runner::Registry(std::move(runner::static_cases())), argc, argv);\n}\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
