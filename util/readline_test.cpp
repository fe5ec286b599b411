/*
 * Drives the line editor one byte at a time through a fake terminal and checks what it leaves in
 * its state, its history and its output. The terminal hands itself to the editor as the opaque
 * pointer, so the callbacks collect echoed text and finished lines in the same object that typed
 * the keys. Completion runs nested inside a Tab key: the editor calls back, and the callback adds
 * candidates to that same editor. Each test starts with a fresh terminal, so no history carries
 * over.
 */
#include <stdarg.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/readline.h"

namespace {

struct Term {
    std::string out;
    std::vector<std::string> lines;
    std::vector<std::string> candidates;
    // Handed to the editor after the candidates: how many of their characters count as typed.
    int completion_index = 0;
    ReadLineState *rs;

    static void print(void *opaque, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        char *s = g_strdup_vprintf(fmt, ap);
        va_end(ap);
        ((Term *)opaque)->out += s;
        g_free(s);
    }
    static void flush(void *opaque) {}
    static void complete(void *opaque, const char *cmdline)
    {
        Term *t = (Term *)opaque;
        for (auto &c : t->candidates) {
            readline_add_completion(t->rs, c.c_str());
        }
        readline_set_completion_index(t->rs, t->completion_index);
    }
    static void line(void *opaque, const char *str, void *ro)
    {
        ((Term *)opaque)->lines.push_back(str);
    }

    explicit Term(bool password = false)
    {
        // The editor keeps this address for its callbacks, so a Term must not be copied or moved
        // while in use.
        rs = readline_init(print, flush, this, complete);
        readline_start(rs, "(m) ", password, line, nullptr);
    }
    ~Term() { readline_free(rs); }

    void type(const std::string &s)
    {
        // Going through unsigned char keeps bytes above 0x7f positive: \xe9 arrives as 233, not as
        // a negative number.
        for (unsigned char c : s) {
            readline_handle_byte(rs, c);
        }
    }
    std::string buf() const { return std::string(rs->cmd_buf, rs->cmd_buf_size); }
};

TEST(Readline, EditingKeys)
{
    // Keys, expected text and expected cursor. In "ab cd", two left arrows put the cursor at 3,
    // and \x15 then deletes what lies before it, leaving "cd" with the cursor at 0. The literal
    // "\x9b" "D" is split because D would otherwise be read as a further hex digit.
    struct Case {
        std::string keys;
        std::string line;
        int cursor;
    } cases[] = {
        { "abc", "abc", 3 },
        { "abc\x01x", "xabc", 1 },
        { "abc\x01\x04", "bc", 0 },
        { "abc\x08", "ab", 2 },
        { "abc\x7f\x7f\x7f\x7f", "", 0 },
        { "abc\x01\x05", "abc", 3 },
        { "ab cd  \x17", "ab ", 3 },
        { "ab cd\x1b[D\x1b[D\x15", "cd", 0 },
        { "abc\x1b[D\x1b[D\x1b[D\x1b[D", "abc", 0 },
        { "abc\x1b[C", "abc", 3 },
        { "abc\x1b[D\x1b[3~", "ab", 2 },
        { "abc\x1b[1~", "abc", 0 },
        { "abc\x01\x1b[4~", "abc", 3 },
        { "abc\x1bOH", "abc", 0 },
        { "abc\x01\x1bOF", "abc", 3 },
        { "ab\x9b" "D", "ab", 1 },
        { "a\x1bxb", "ab", 2 },
        { "a\x02\x03\x07\x0b", "a", 1 },
        { "\xe9t\xe9", "\xe9t\xe9", 3 },
    };
    for (auto &c : cases) {
        Term t;
        t.type(c.keys);
        EXPECT_EQ(t.buf(), c.line);
        EXPECT_EQ(t.rs->cmd_buf_index, c.cursor);
    }
}

TEST(Readline, LineLengthLimit)
{
    Term t;
    t.type(std::string(4096, 'x'));
    EXPECT_EQ(t.rs->cmd_buf_size, 4095);
    t.type("\r");
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0].size(), 4095u);
}

TEST(Readline, HistoryDeduplicatesAndBrowses)
{
    Term t;
    t.type("\x10");
    EXPECT_EQ(t.buf(), "");
    t.type("one\rtwo\rone\r");
    // The second "one" replaces the first instead of being added, which leaves "two" as the oldest
    // entry.
    EXPECT_STREQ(readline_get_history(t.rs, 0), "two");
    EXPECT_STREQ(readline_get_history(t.rs, 1), "one");
    EXPECT_EQ(readline_get_history(t.rs, 2), nullptr);
    EXPECT_EQ(readline_get_history(t.rs, 64), nullptr);

    t.type("\x10");
    EXPECT_EQ(t.buf(), "one");
    t.type("\x10");
    EXPECT_EQ(t.buf(), "two");
    t.type("\x10");
    // Going back beyond the oldest entry stays on it.
    EXPECT_EQ(t.buf(), "two");
    t.type("\x0e");
    EXPECT_EQ(t.buf(), "one");
    t.type("\x0e");
    EXPECT_EQ(t.buf(), "");
    EXPECT_EQ(t.rs->hist_entry, -1);

    /* Choosing an older entry moves it to the newest place. */
    t.type("\x1b[A\x1b[A\r");
    EXPECT_EQ(t.lines.back(), "two");
    EXPECT_STREQ(readline_get_history(t.rs, 0), "one");
    EXPECT_STREQ(readline_get_history(t.rs, 1), "two");
}

TEST(Readline, HistoryKeepsNewest64)
{
    Term t;
    for (int i = 0; i < 70; i++) {
        t.type("cmd" + std::to_string(i) + "\r");
    }
    // Of 70 lines the first six, cmd0 to cmd5, have been pushed out.
    EXPECT_STREQ(readline_get_history(t.rs, 0), "cmd6");
    EXPECT_STREQ(readline_get_history(t.rs, 63), "cmd69");
    t.type("cmd69\r");
    EXPECT_STREQ(readline_get_history(t.rs, 63), "cmd69");
    // Repeating the newest line shifts nothing, so its neighbour keeps its index.
    EXPECT_STREQ(readline_get_history(t.rs, 62), "cmd68");
}

TEST(Readline, PasswordModeMasksAndSkipsHistory)
{
    Term t(true);
    t.out.clear();
    t.type("pw");
    EXPECT_EQ(t.out.find("pw"), std::string::npos);
    EXPECT_NE(t.out.find("**"), std::string::npos);
    t.type("\r");
    EXPECT_EQ(t.lines.back(), "pw");
    EXPECT_EQ(readline_get_history(t.rs, 0), nullptr);
}

TEST(Readline, Completion)
{
    Term t;
    /* The finder tells how much of the candidate is already typed. */
    t.candidates = { "dir/" };
    t.completion_index = 2;
    t.type("di\t");
    EXPECT_EQ(t.buf(), "dir/");

    Term u;
    u.candidates = { "info" };
    u.completion_index = 2;
    u.type("in\t");
    // A completed word gets a trailing space, unlike "dir/" above, which ends in a slash.
    EXPECT_EQ(u.buf(), "info ");

    Term w;
    w.candidates = { "quit", "query-b", "query-a" };
    w.completion_index = 1;
    w.out.clear();
    w.type("q\t");
    // Several candidates match, so only their common prefix "qu" is filled in; the list is then
    // printed sorted, in columns of 10, and the prompt is shown again.
    EXPECT_EQ(w.buf(), "qu");
    EXPECT_NE(w.out.find("\nquery-a   query-b   quit      \n(m) "), std::string::npos) << w.out;
}

TEST(Readline, RedrawUsesEscapes)
{
    Term t;
    t.out.clear();
    t.type("ab");
    t.type("\x1b[D");
    // The first character is echoed directly, the second moves back one column and reprints the
    // line, and the arrow only moves the cursor.
    EXPECT_EQ(t.out, "a\033[K" "\033[Dab\033[K" "\033[D");
    t.out.clear();
    t.type("\x0c");
    EXPECT_EQ(t.out.rfind("\033[2J\033[1;1H(m) ", 0), 0u);
}

} // namespace
