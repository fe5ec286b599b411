/*
 * query-name and query-command-line-options: the machine's name and the
 * options the engine's command line accepts, group by group.
 */
#include <assert.h>
#include <string.h>

#include <glib.h>

#include "monitor/monitor-internal.h"
#include "system/vl.h"
#include "util/error.h"
#include "util/option.h"
#include "yapi/yapi-commands-misc.h"
#include "yapi/yapi-types-misc.h"
#include "yom/object.h"

// Answers are built as newly allocated lists that the caller owns, with strings copied from the
// option tables and class properties. ymp_query_command_line_options walks the option groups and
// gets the parameters from params_of, or from drive_params for "drive", then adds "machine" from
// machine_params. All these lists grow at the head, so the last entry added comes first. The name
// query sets no error: an unnamed machine yields a null name.
NameInfo *ymp_query_name(Error **)
{
    NameInfo *info = g_new0(NameInfo, 1);
    const char *name = yavo_get_vm_name();
    info->name = name ? g_strdup(name) : nullptr;
    return info;
}

// Every string is duplicated, so the result does not depend on the tables it came from. g_strdup
// returns null for null, so missing help or a missing default stays absent.
static CommandLineParameterInfoList *prepend_param(CommandLineParameterInfoList *list, const char *name,
                                                   CommandLineParameterType type, const char *help,
                                                   const char *def)
{
    CommandLineParameterInfo *p = g_new0(CommandLineParameterInfo, 1);
    p->name = g_strdup(name);
    p->type = type;
    p->help = g_strdup(help);
    p->y_default = g_strdup(def);
    CommandLineParameterInfoList *node = g_new0(CommandLineParameterInfoList, 1);
    node->value = p;
    node->next = list;
    return node;
}

static CommandLineParameterInfoList *params_of(const YavoOptDesc *desc, CommandLineParameterInfoList *list)
{
    // The table ends at the entry with a null name. Entries a, b, c come out as c, b, a.
    for (int i = 0; desc[i].name; i++) {
        // The type is cast, not translated, so the two enumerations must keep the same numbering.
        list = prepend_param(list, desc[i].name, (CommandLineParameterType)desc[i].type, desc[i].help,
                             desc[i].def_value_str);
    }
    return list;
}

static bool param_listed(CommandLineParameterInfoList *list, const char *name)
{
    for (; list; list = list->next) {
        if (!strcmp(list->value->name, name)) {
            return true;
        }
    }
    return false;
}

/* The parameters of every drive-related group, the first of each name kept. */
static CommandLineParameterInfoList *drive_params(void)
{
    GPtrArray *seen = g_ptr_array_new();
    CommandLineParameterInfoList *list = nullptr;
    assert(drive_config_groups[0]);
    // Stops at the first empty slot or at the end of the array, whichever comes first.
    for (int g = 0; g < (int)G_N_ELEMENTS(drive_config_groups) && drive_config_groups[g]; g++) {
        const YavoOptDesc *desc = drive_config_groups[g]->desc;
        for (int i = 0; desc[i].name; i++) {
            // Earlier groups win: with keys a, b in one group and b, c in the next, the result is
            // c, b, a, and b keeps the help and default of the first group.
            if (param_listed(list, desc[i].name)) {
                continue;
            }
            list = prepend_param(list, desc[i].name, (CommandLineParameterType)desc[i].type, desc[i].help,
                                 desc[i].def_value_str);
        }
    }
    g_ptr_array_free(seen, TRUE);
    return list;
}

static CommandLineParameterInfoList *machine_params(void)
{
    CommandLineParameterInfoList *list = nullptr;
    GSList *classes = object_class_get_list("machine", false);
    for (GSList *l = classes; l; l = l->next) {
        ObjectPropertyIterator iter;
        object_class_property_iter_init(&iter, (ObjectClass *)l->data);
        ObjectProperty *prop;
        while ((prop = object_property_iter_next(&iter))) {
            // A property without a setter cannot be given on the command line. One shared by
            // several machine classes is listed once, with the type and description of the class
            // met first.
            if (!prop->set || param_listed(list, prop->name)) {
                continue;
            }
            // Types not matched below are reported as strings.
            CommandLineParameterType type = COMMAND_LINE_PARAMETER_TYPE_STRING;
            if (!strcmp(prop->type, "bool") || !strcmp(prop->type, "OnOffAuto")) {
                type = COMMAND_LINE_PARAMETER_TYPE_BOOLEAN;
            } else if (!strcmp(prop->type, "int")) {
                type = COMMAND_LINE_PARAMETER_TYPE_NUMBER;
            } else if (!strcmp(prop->type, "size")) {
                type = COMMAND_LINE_PARAMETER_TYPE_SIZE;
            }
            list = prepend_param(list, prop->name, type, prop->description, nullptr);
        }
    }
    // Frees only the list cells; the classes themselves are not owned here.
    g_slist_free(classes);
    // Added last so that "type" heads the list.
    return prepend_param(list, "type", COMMAND_LINE_PARAMETER_TYPE_STRING, "machine type", nullptr);
}

CommandLineOptionInfoList *ymp_query_command_line_options(const char *option, Error **errp)
{
    CommandLineOptionInfoList *list = nullptr;
    for (int g = 0; g < (int)G_N_ELEMENTS(vm_config_groups) && vm_config_groups[g]; g++) {
        YavoOptsList *group = vm_config_groups[g];
        // Without an option every group passes; with one, only the group of that name does.
        if (option && strcmp(option, group->name)) {
            continue;
        }
        CommandLineOptionInfo *info = g_new0(CommandLineOptionInfo, 1);
        info->option = g_strdup(group->name);
        info->parameters = !strcmp(group->name, "drive") ? drive_params() : params_of(group->desc, nullptr);
        CommandLineOptionInfoList *node = g_new0(CommandLineOptionInfoList, 1);
        node->value = info;
        node->next = list;
        list = node;
    }
    // For any other named option the answer is complete here. For "drive" the list holds one
    // group; for an unknown name it is still null, which becomes the error.
    if (option && strcmp(option, "machine")) {
        if (!list) {
            error_setg(errp, "invalid option name: %s", option);
        }
        return list;
    }
    // Reached with no option or with "machine". Adding the entry last puts it ahead of all the
    // other groups.
    CommandLineOptionInfo *info = g_new0(CommandLineOptionInfo, 1);
    info->option = g_strdup("machine");
    info->parameters = machine_params();
    CommandLineOptionInfoList *node = g_new0(CommandLineOptionInfoList, 1);
    node->value = info;
    node->next = list;
    return node;
}
