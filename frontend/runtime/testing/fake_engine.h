// A stand-in for the engine, used only by the runtime's tests: it speaks the
// machine protocol on standard input and output and can be told to hang, die,
// reject or answer late.
#pragma once

namespace orvik::testing {

// Runs the fake engine; `argv[1]` is "__engine". Returns the exit code.
//
// It records its arguments in $ORVIK_FAKE_ENGINE_DIR/argv.json and every
// received line in commands.jsonl there, and reads its behaviour from
// behaviour.json in the same directory before each command:
//   "greeting": "bad" (not JSON), "nokey" (an object without "YMP") or
//               "none" (never greet)
//   "greeting_delay": milliseconds before the greeting
//   "hang":   {"command": true}          never answer that command
//   "delay":  {"command": milliseconds}  answer late
//   "reject": {"command": "desc" or null} answer with an error
//   "die":    {"command": exit code}     exit without answering
//   "exit_after": {"command": exit code} answer, then exit
//   "bare":   {"command": true}          answer without a "return" member
//   "events": true                       send an event before every answer
//   "run_state": "name"                  the run state query-status reports
//                                        (running only when it is "running")
//   "report": ["line", ...]              lines written to standard error once,
//                                        when query-status first reports a
//                                        run state other than running
//   "hmp":    {"line" or "word": "text"} the answer of human-monitor-command
//             to that command line, or to lines starting with that word
//             (by default "" and, for hostfwd_remove, "... removed")
// With --frame-channel it publishes one 640x480 frame there.
int fake_engine_main(int argc, char** argv);

}  // namespace orvik::testing
