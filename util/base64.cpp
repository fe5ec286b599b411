// Base64 decoding that refuses anything GLib's decoder would silently skip.
#include "util/base64.h"

#include <string.h>

#include <glib.h>

uint8_t *ybase64_decode(const char *input, size_t in_len, size_t *out_len, Error **errp)
{
    *out_len = 0;

    if (in_len != (size_t)-1) {
        // Lack of NUL terminator is an error
        if (input[in_len] != '\0') {
            error_setg(errp, "Base64 data is not NUL terminated");
            return NULL;
        }
        // Check there's no NULs embedded since we expect this to be valid
        // base64 data
        if (memchr(input, '\0', in_len) != NULL) {
            error_setg(errp, "Base64 data contains embedded NUL characters");
            return NULL;
        }
        // Now we know its a valid nul terminated string: strspn is safe
    } else {
        in_len = strlen(input);
    }

    if (strspn(input,
               "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
               "abcdefghijklmnopqrstuvwxyz"
               "0123456789"
               "+/=\n") != in_len) {
        error_setg(errp, "Base64 data contains invalid characters");
        return NULL;
    }

    gsize len = 0;
    uint8_t *out = g_base64_decode(input, &len);
    *out_len = len;
    return out;
}
