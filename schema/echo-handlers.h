// Handlers that give back what they received; see echo-handlers.cpp.
#pragma once

typedef struct YDict YDict;

// The arguments the last handler received, rebuilt; owned by the handlers.
extern YDict *g_call;
// Set by every handler; tests clear it before a call.
extern bool g_called;
