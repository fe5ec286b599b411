// Handlers of human-monitor commands registered by the subsystems that own
// them, kept apart from the command tables: registering a handler links
// only this list, never the monitor with everything its commands call.
#pragma once

typedef struct Monitor Monitor;
typedef struct YDict YDict;
typedef struct Error Error;
typedef struct HumanReadableText HumanReadableText;
typedef struct ReadLineState ReadLineState;

typedef struct HmpRegistration {
    const char *name;
    bool info;  // an entry of the "info" table
    void (*handler)(Monitor *mon, const YDict *args);
    HumanReadableText *(*text_handler)(Error **errp);
    // Set alone: the completion of the entry's words.
    void (*completer)(ReadLineState *rs, int nb_args, const char *str);
    struct HmpRegistration *next;  // the previous registration
} HmpRegistration;

// The newest registration (the list runs back to the oldest).
const HmpRegistration *hmp_registrations(void);
