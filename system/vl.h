// The engine's start-up: command line, configuration groups, machine
// creation, and the default main that runs the main loop.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct Error Error;
typedef struct YavoOpts YavoOpts;
typedef struct YDict YDict;

// One row of the option table.
typedef struct CommandLineOption {
    const char *name;
    int flags;          // HAS_ARG
    int index;          // code in the dispatcher
    uint32_t arch_mask; // target architectures that have the option
} CommandLineOption;

#define HAS_ARG 0x0001

extern const CommandLineOption yavo_options[];

// The row of the option at argv[*optind] (advancing *optind past it and its
// argument) or exits with "invalid option" / "requires an argument".
const CommandLineOption *lookup_opt(int argc, char **argv, const char **poptarg, int *poptind);
bool yavo_arch_available(uint32_t arch_mask);

// Parses the command line and builds the machine. Errors end the process
// with status 1; help and list requests with status 0. Returns with the big
// lock held.
void yavo_init(int argc, char **argv);
// Initialises the board and the command-line devices and starts the VM
// unless -S (the end of start-up, or x-exit-preconfig).
void yavo_machine_exit_preconfig(Error **errp);
// Runs the main loop and the clean-up; ends the process with the loop's status.
[[noreturn]] void yavo_default_main(void);

// Configuration groups (also the section callback of -readconfig).
bool is_yavoopts_group(const char *group);
void yavo_parse_config_group(const char *group, YDict *ydict, void *opaque, Error **errp);
int yavo_global_option(const char *str);
const char *yavo_get_vm_name(void);
// Adds the item of one -fw_cfg option to the device OPAQUE (none: there is
// no firmware configuration device); -1 with ERRP set on failure.
int parse_fw_cfg(void *opaque, YavoOpts *opts, Error **errp);
