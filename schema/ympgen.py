#!/usr/bin/env python3
"""Generator of the machine-protocol API.

Reads the schema modules listed in the schema's index file and writes, for
every module, the records and free functions, the visitor functions, the
event senders and the command marshallers; then the command registry, the
event numbering and the stored introspection table.

Usage: ympgen.py INDEX OUTDIR [--stamp FILE]

The schema language is described in schema/README.md. Output files are only
rewritten when their text changes, so an edit of one module recompiles only
what includes that module's headers.
"""

import os
import re
import sys

BUILTIN_SCALARS = {
    # name: (c type, visit function suffix, introspection name, json type)
    'str': ('char *', 'str', 'str', 'string'),
    'number': ('double', 'number', 'number', 'number'),
    'int': ('int64_t', 'int', 'int', 'int'),
    'int8': ('int8_t', 'int8', 'int', 'int'),
    'int16': ('int16_t', 'int16', 'int', 'int'),
    'int32': ('int32_t', 'int32', 'int', 'int'),
    'int64': ('int64_t', 'int64', 'int', 'int'),
    'uint8': ('uint8_t', 'uint8', 'int', 'int'),
    'uint16': ('uint16_t', 'uint16', 'int', 'int'),
    'uint32': ('uint32_t', 'uint32', 'int', 'int'),
    'uint64': ('uint64_t', 'uint64', 'int', 'int'),
    'size': ('uint64_t', 'size', 'int', 'int'),
    'bool': ('bool', 'bool', 'bool', 'boolean'),
    'any': ('YObject *', 'any', 'any', 'value'),
    'null': ('YNull *', 'null', 'null', 'null'),
}
BUILTIN_ORDER = ['str', 'number', 'int', 'int8', 'int16', 'int32', 'int64', 'uint8',
                 'uint16', 'uint32', 'uint64', 'size', 'bool', 'any', 'null']
# Builtin lists written by hand in the visitor core.
CORE_LISTS = {'str', 'int'}

RESERVED = set('''alignas alignof and and_eq asm auto bitand bitor bool break case catch
char char8_t char16_t char32_t class compl concept const consteval constexpr constinit
const_cast continue co_await co_return co_yield decltype default delete do double
dynamic_cast else enum explicit export extern false float for friend goto if inline int
long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
protected public register reinterpret_cast requires return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor
xor_eq unix linux i386 errno stdin stdout stderr assert'''.split())

OPTION_BITS = {'no-success-response': 1, 'oob': 2, 'preconfig': 4, 'coroutine': 8}

# Alternate branch tags by the kind of the branch type.
ALT_TAG = {'str': 'YTYPE_YSTRING', 'enum': 'YTYPE_YSTRING', 'object': 'YTYPE_YDICT',
           'int': 'YTYPE_YNUM', 'number': 'YTYPE_YNUM', 'bool': 'YTYPE_YBOOL',
           'list': 'YTYPE_YLIST', 'null': 'YTYPE_YNULL'}


class SchemaError(Exception):
    pass


def c_name(name):
    n = re.sub(r'[-.]', '_', name)
    if n in RESERVED or n[0].isdigit():
        n = 'y_' + n
    return n


def mod_ident(module):
    return re.sub(r'[-.]', '_', module)


def camel_to_upper(name):
    out = ''
    for i, ch in enumerate(name):
        if i and ch.isupper():
            prev = name[i - 1]
            nxt = name[i + 1] if i + 1 < len(name) else ''
            if prev.islower() or prev.isdigit() or (prev.isupper() and nxt.islower()):
                out += '_'
        out += ch
    return re.sub(r'[-.]', '_', out).upper()


# --------------------------------------------------------------------------
# Parsing

TOKEN_RE = re.compile(r'[ \t\r]*(?:(#[^\n]*)|(\n)|(->|[{};:])|([^\s{};:#]+))')


def tokenize(text, fname):
    pos, line = 0, 1
    toks = []
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m or m.end() == pos:
            if text[pos:].strip() == '':
                break
            raise SchemaError('%s:%d: cannot read %r' % (fname, line, text[pos:pos + 20]))
        line = text.count('\n', 0, m.start()) + 1
        pos = m.end()
        if m.group(1):
            continue
        if m.group(2):
            toks.append(('\n', line))
            continue
        toks.append((m.group(3) or m.group(4), line))
    toks.append(('\n', line))
    return toks


class Member:
    def __init__(self, name, typ, optional, features, cond):
        self.name, self.type, self.optional = name, typ, optional
        self.features, self.cond = features, cond
        self.cname = c_name(name)


class Entity:
    def __init__(self, kind, name, module, line):
        self.kind, self.name, self.module, self.line = kind, name, module, line
        self.features = []
        self.cond = None
        self.members = []       # struct / implicit / union base
        self.base = None        # struct base name
        self.values = []        # enum: list of (name, features, cond)
        self.prefix = None
        self.tag = None         # union discriminator member name
        self.branches = []      # union: (value, type, cond); alternate: (name, type)
        self.args = None        # command/event: type name or None
        self.boxed = False
        self.ret = None
        self.options = []
        self.provided = None    # header that supplies the C definitions
        self.provides = {'record', 'lookup', 'free', 'members', 'visit'}
        self.listed = False
        self.number = None


class Parser:
    def __init__(self, toks, fname, module):
        self.toks, self.i, self.fname, self.module = toks, 0, fname, module

    def peek(self):
        return self.toks[self.i][0]

    def line(self):
        return self.toks[self.i][1]

    def next(self):
        t = self.toks[self.i]
        self.i += 1
        return t[0]

    def err(self, msg):
        raise SchemaError('%s:%d: %s' % (self.fname, self.line(), msg))

    def expect(self, tok):
        if self.peek() != tok:
            self.err('expected %r, found %r' % (tok, self.peek()))
        self.next()

    def skip_nl(self):
        while self.i < len(self.toks) and self.peek() == '\n':
            self.i += 1

    def word(self):
        t = self.peek()
        if t in ('{', '}', ';', ':', '->', '\n', '=', ','):
            self.err('expected a name, found %r' % t)
        return self.next()

    def attrs(self, ent):
        """Trailing @features and if:COND words."""
        feats, cond = [], None
        while self.peek().startswith('@') or self.peek().startswith('if:'):
            t = self.next()
            if t.startswith('@'):
                feats.append(t[1:])
            else:
                cond = t[3:]
        return feats, cond

    def typeref(self):
        t = self.word()
        return t

    def members(self):
        self.expect('{')
        out = []
        while True:
            while self.peek() in ('\n', ';'):
                self.next()
            if self.peek() == '}':
                self.next()
                return out
            name = self.word()
            optional = name.endswith('?')
            if optional:
                name = name[:-1]
            typ = self.typeref()
            feats, cond = self.attrs(None)
            out.append(Member(name, typ, optional, feats, cond))
            if self.peek() not in (';', '\n', '}'):
                self.err('expected the end of member %s' % name)

    def parse(self):
        ents = []
        while True:
            self.skip_nl()
            if self.i >= len(self.toks):
                return ents
            kw = self.word()
            line = self.line()
            if kw == 'reserve-events':
                e = Entity('reserve', None, self.module, line)
                e.number = int(self.word())
                ents.append(e)
            elif kw == 'enum':
                e = Entity('enum', self.word(), self.module, line)
                self.header_opts(e)
                self.expect('{')
                while True:
                    while self.peek() in ('\n', ';'):
                        self.next()
                    if self.peek() == '}':
                        self.next()
                        break
                    v = self.word()
                    feats, cond = self.attrs(None)
                    if '@' in v:
                        v, *more = v.split('@')
                        feats = more + feats
                    e.values.append((v, feats, cond))
                ents.append(e)
            elif kw == 'struct':
                e = Entity('struct', self.word(), self.module, line)
                if self.peek() == ':':
                    self.next()
                    e.base = self.word()
                self.header_opts(e)
                e.members = self.members()
                ents.append(e)
            elif kw == 'union':
                e = Entity('union', self.word(), self.module, line)
                self.header_opts(e)
                if self.peek() == ':':
                    self.next()
                    e.base = self.word()
                else:
                    e.members = self.members()
                self.expect('tag')
                e.tag = self.word()
                self.header_opts(e)
                self.expect('{')
                while True:
                    while self.peek() in ('\n', ';'):
                        self.next()
                    if self.peek() == '}':
                        self.next()
                        break
                    v = self.word()
                    self.expect(':')
                    t = self.word()
                    feats, cond = self.attrs(None)
                    e.branches.append((v, t, cond))
                ents.append(e)
            elif kw == 'alternate':
                e = Entity('alternate', self.word(), self.module, line)
                self.header_opts(e)
                e.members = self.members()
                ents.append(e)
            elif kw in ('command', 'event'):
                e = Entity(kw, self.word(), self.module, line)
                if self.peek() == '{':
                    e.members = self.members()
                    e.args = '<implicit>'
                elif self.peek() == 'boxed':
                    self.next()
                    e.boxed = True
                    e.args = self.word()
                elif self.peek() == 'data':
                    self.next()
                    e.args = self.word()
                elif self.peek() == 'args':
                    self.next()
                    e.args = self.word()
                if self.peek() == '->':
                    self.next()
                    e.ret = self.word()
                while self.peek() in OPTION_BITS or self.peek() in ('no-marshal', 'no-sender', 'rate-limit'):
                    e.options.append(self.next())
                feats, cond = self.attrs(None)
                e.features, e.cond = feats, cond
                ents.append(e)
            else:
                self.i -= 1
                self.err('unknown declaration %r' % kw)
            if self.peek() != '\n':
                self.err('unexpected %r after the declaration' % self.peek())

    def header_opts(self, e):
        while True:
            t = self.peek()
            if t.startswith('prefix='):
                e.prefix = self.next()[7:]
            elif t.startswith('provided='):
                e.provided = self.next()[9:]
            elif t.startswith('parts='):
                e.provides = set(self.next()[6:].split('+'))
            elif t == 'listed':
                # Listed in the introspection although only parts that this
                # build leaves out refer to it.
                self.next()
                e.listed = True
            elif t.startswith('@') or t.startswith('if:'):
                feats, cond = self.attrs(e)
                e.features += feats
                e.cond = cond or e.cond
            else:
                return


# --------------------------------------------------------------------------
# Model


class Schema:
    def __init__(self, index):
        self.modules = []
        self.entities = []
        self.types = {}
        self.enabled = set()
        base = os.path.dirname(index)
        self.inputs = [index]
        with open(index) as f:
            for line in f:
                line = line.split('#', 1)[0].strip()
                if not line:
                    continue
                if line.startswith('enable '):
                    self.enabled.update(line.split()[1:])
                    continue
                if line.startswith('feature '):
                    continue
                mod = line
                fname = os.path.join(base, mod + '.ymp')
                self.inputs.append(fname)
                with open(fname) as mf:
                    toks = tokenize(mf.read(), fname)
                ents = Parser(toks, fname, mod).parse()
                self.modules.append(mod)
                self.entities += ents
        self.pinned_features = {}
        with open(index) as f:
            for line in f:
                line = line.split('#', 1)[0].strip()
                if line.startswith('feature '):
                    _, name, num = line.split()
                    self.pinned_features[name] = int(num)
        self.resolve()

    def on(self, cond):
        return cond is None or cond in self.enabled

    def resolve(self):
        ymp = Entity('enum', 'YType', 'builtin', 0)
        ymp.prefix = 'YTYPE'
        ymp.values = [(v, [], None) for v in
                      ['none', 'ynull', 'ynum', 'ystring', 'ydict', 'ylist', 'ybool']]
        ymp.provided = 'yobject/yobject.h'
        self.types['YType'] = ymp
        self.commands, self.events = [], []
        for e in self.entities:
            if e.kind in ('enum', 'struct', 'union', 'alternate'):
                if e.name in self.types:
                    raise SchemaError('%s: %s defined twice' % (e.module, e.name))
                self.types[e.name] = e
            elif e.kind == 'command':
                # A command without a generated marshaller (its handler is
                # registered by hand) is only described in the schema.
                if 'no-marshal' not in e.options:
                    self.commands.append(e)
            elif e.kind == 'event':
                self.events.append(e)
        # Implicit records.
        for e in self.entities:
            if e.kind == 'union' and not e.base:
                imp = Entity('implicit', 'y_obj_%s_base' % e.name, e.module, e.line)
                imp.members = e.members
                self.types[imp.name] = imp
                e.base = imp.name
                e.members = []
            if e.kind in ('command', 'event') and e.args == '<implicit>':
                nm = 'y_obj_%s_arg' % c_name(e.name) if e.kind == 'command' else \
                    'y_obj_%s_arg' % e.name
                imp = Entity('implicit', nm, e.module, e.line)
                imp.members = e.members
                imp.cond = e.cond
                self.types[nm] = imp
                e.args = nm
        for t in list(self.types.values()):
            for m in t.members:
                self.check_type(m.type, t)
            if t.kind in ('struct', 'implicit') and not t.provided:
                names = [m.name for m in self.all_members(t.name)]
                dup = {n for n in names if names.count(n) > 1}
                if dup:
                    raise SchemaError('%s:%d: %s has the member %s twice'
                                      % (t.module, t.line, t.name, sorted(dup)[0]))
            if t.base and t.base not in self.types:
                raise SchemaError('%s: unknown base %s of %s' % (t.module, t.base, t.name))
            for b in t.branches:
                self.check_type(b[1], t)
        for c in self.commands + self.events:
            if c.args:
                self.check_type(c.args, c)
            if c.ret:
                self.check_type(c.ret, c)
        # Event numbers, counting reserved slots.
        n = 0
        for e in self.entities:
            if e.kind == 'reserve':
                n += e.number
            elif e.kind == 'event':
                e.number = n
                n += 1
        self.event_max = n
        self.number_features()

    def check_type(self, t, owner):
        el = t[1:-1] if t.startswith('[') else t
        if el not in BUILTIN_SCALARS and el not in self.types:
            raise SchemaError('%s:%d: unknown type %s in %s' % (owner.module, owner.line, el, owner.name))

    def number_features(self):
        feats = {'deprecated': 0, 'unstable': 1}
        nxt = 2

        def use(f):
            nonlocal nxt
            if f in feats:
                return
            if f in self.pinned_features:
                feats[f] = self.pinned_features[f]
                return
            while nxt in feats.values() or nxt in self.pinned_features.values():
                nxt += 1
            feats[f] = nxt
            nxt += 1
        for e in self.entities:
            for f in e.features:
                use(f)
            for m in e.members:
                for f in m.features:
                    use(f)
            for v in e.values:
                for f in v[1]:
                    use(f)
        self.feature_bits = feats

    def mask(self, feats):
        m = 0
        for f in feats:
            m |= 1 << self.feature_bits[f]
        return m

    # Type helpers
    def kind(self, t):
        if t.startswith('['):
            return 'list'
        if t in BUILTIN_SCALARS:
            return 'builtin'
        return self.types[t].kind

    def is_ptr(self, t):
        k = self.kind(t)
        if k == 'builtin':
            return t in ('str', 'any', 'null')
        return k in ('struct', 'union', 'alternate', 'list', 'implicit')

    def c_type(self, t):
        k = self.kind(t)
        if k == 'list':
            return list_name(t[1:-1]) + ' *'
        if k == 'builtin':
            return BUILTIN_SCALARS[t][0]
        if k == 'enum':
            return t + ' '
        return t + ' *'

    def has_flag(self, m):
        return m.optional and (not self.is_ptr(m.type) or self.kind(m.type) == 'list')

    def all_members(self, t):
        """Members of a struct-like type, base first."""
        ent = self.types[t]
        out = []
        if ent.base:
            out += self.all_members(ent.base)
        return out + [m for m in ent.members]

    def enum_prefix(self, e):
        return e.prefix or camel_to_upper(e.name)


def list_name(el):
    return el + 'List'


# --------------------------------------------------------------------------
# Output helpers


class Out:
    def __init__(self):
        self.parts = []

    def __call__(self, s=''):
        self.parts.append(s)

    def text(self):
        return '\n'.join(self.parts) + '\n'


HEADER = '/* Generated by schema/ympgen.py from the schema modules; do not edit. */\n'


class Gen:
    def __init__(self, schema, outdir):
        self.s = schema
        self.outdir = outdir
        self.written = []
        # Which module defines which list types: the element's module.
        self.lists = {}        # element -> module
        for t in self.iter_type_refs():
            if t.startswith('['):
                el = t[1:-1]
                mod = 'builtin' if el in BUILTIN_SCALARS else self.s.types[el].module
                self.lists.setdefault(el, mod)

    def part(self, t, what):
        return not t.provided or what not in t.provides

    def list_part(self, el, what):
        t = self.s.types.get(el)
        if t is None or not t.provided:
            return True
        return ('list-' + what) not in t.provides

    def iter_type_refs(self):
        s = self.s
        for t in s.types.values():
            for m in t.members:
                yield m.type
            for b in t.branches:
                yield b[1]
        for c in s.commands + s.events:
            if c.ret:
                yield c.ret
        for b in BUILTIN_ORDER:
            yield '[%s]' % b

    def write(self, name, text):
        path = os.path.join(self.outdir, name)
        self.written.append(name)
        text = HEADER + text
        try:
            with open(path) as f:
                if f.read() == text:
                    return
        except OSError:
            pass
        tmp = path + '.tmp'
        with open(tmp, 'w') as f:
            f.write(text)
        os.replace(tmp, path)

    # Module of a type for includes
    def type_module(self, t):
        if t.startswith('['):
            el = t[1:-1]
            return self.lists[el] if el in self.lists else 'builtin'
        if t in BUILTIN_SCALARS:
            return 'builtin'
        return self.s.types[t].module

    def mod_types(self, mod):
        return [t for t in self.s.types.values() if t.module == mod]

    def deps_of_module(self, mod):
        deps = []
        for t in self.mod_types(mod):
            refs = [m.type for m in t.members] + [b[1] for b in t.branches]
            if t.base:
                refs.append(t.base)
            for r in refs:
                dm = self.type_module(r)
                if dm != mod and dm not in deps:
                    deps.append(dm)
        return deps

    def header_deps(self, mod):
        """Modules whose definitions a module's header needs (values held
        in place: enumerations, union and alternate branches), and the
        records and lists of other modules it only points to."""
        s = self.s
        deps, fwd = [], []

        def need(t):
            dm = self.type_module(t)
            if dm not in (mod, 'builtin') and dm not in deps:
                deps.append(dm)

        def point(t):
            if t.startswith('['):
                el = t[1:-1]
                if el in BUILTIN_SCALARS:
                    return
                name = list_name(el)
            elif t in BUILTIN_SCALARS:
                return
            else:
                name = t
            if self.type_module(t) != mod and name not in fwd:
                fwd.append(name)

        for t in self.mod_types(mod):
            if t.kind == 'enum' or not self.part(t, 'record'):
                continue
            if t.kind == 'alternate':
                members = t.members
            elif t.kind == 'union':
                members = s.all_members(t.base)
            else:
                members = s.all_members(t.name)
            for m in members:
                k = s.kind(m.type)
                if k == 'enum' or (t.kind == 'alternate' and k in ('struct', 'union')):
                    need(m.type)
                elif k != 'builtin':
                    point(m.type)
            for b in t.branches:
                need(b[1])
        for el, m in self.lists.items():
            if m == mod and el in s.types and s.types[el].kind == 'enum':
                need(el)
        return deps, fwd

    def all_mods(self):
        return self.s.modules

    # ------------------------------------------------------------------
    # Records

    def gen_types_header(self, mod):
        s = self.s
        o = Out()
        guard = 'YAPI_TYPES_%s_H' % mod_ident(mod).upper()
        o('#ifndef %s' % guard)
        o('#define %s' % guard)
        o()
        o('#include <stdbool.h>')
        o('#include <stdint.h>')
        o()
        o('#include "yapi/yapi-builtin-types.h"')
        provided = []
        for t in self.mod_types(mod):
            if t.provided and t.provided not in provided:
                provided.append(t.provided)
        deps, fwd = self.header_deps(mod)
        for d in deps:
            o('#include "yapi/yapi-types-%s.h"' % d)
        for p in provided:
            o('#include "%s"' % p)
        o()
        for name in fwd:
            o('typedef struct %s %s;' % (name, name))
        for t in self.mod_types(mod):
            if t.kind in ('struct', 'union', 'alternate', 'implicit') and self.part(t, 'record'):
                o('typedef struct %s %s;' % (t.name, t.name))
        for el, m in self.lists.items():
            if m == mod and self.list_part(el, 'record'):
                o('typedef struct %s %s;' % (list_name(el), list_name(el)))
        o()
        for t in self.mod_types(mod):
            if t.kind == 'enum' and self.part(t, 'record'):
                self.gen_enum_decl(o, t)
        for t in self.ordered_records(mod):
            self.gen_record(o, t)
        for el, m in self.lists.items():
            if m == mod and self.list_part(el, 'record'):
                self.gen_list_record(o, el)
        o()
        for t in self.mod_types(mod):
            if t.provided and not t.provides:
                continue
            if t.kind in ('struct', 'union', 'alternate'):
                o('void yapi_free_%s(%s *obj);' % (t.name, t.name))
                o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp);'
                  % (t.name, t.name))
            if t.kind in ('struct', 'union', 'implicit'):
                o('bool visit_type_%s_members(Visitor *v, %s *obj, Error **errp);' % (t.name, t.name))
            if t.kind == 'enum':
                o('extern const EnumLookupTable %s_lookup;' % t.name)
                o('bool visit_type_%s(Visitor *v, const char *name, %s *obj, Error **errp);'
                  % (t.name, t.name))
        for el, m in self.lists.items():
            if m == mod:
                ln = list_name(el)
                o('void yapi_free_%s(%s *obj);' % (ln, ln))
                o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp);' % (ln, ln))
        o()
        o('#endif')
        self.write('yapi-types-%s.h' % mod, o.text())

    def ordered_records(self, mod):
        """Records of a module, each after the records it embeds by value."""
        s = self.s
        recs = [t for t in self.mod_types(mod)
                if t.kind in ('struct', 'union', 'alternate', 'implicit') and self.part(t, 'record')]
        done, out = set(), []

        def embeds(t):
            res = []
            if t.kind == 'union':
                res += [b[1] for b in t.branches]
            if t.kind == 'alternate':
                res += [m.type for m in t.members if self.s.kind(m.type) in ('struct', 'union')]
            return res

        def visit(t):
            if t.name in done:
                return
            done.add(t.name)
            for e in embeds(t):
                et = s.types[e]
                if et.module == mod and self.part(et, 'record'):
                    visit(et)
            out.append(t)
        for t in recs:
            visit(t)
        return out

    def gen_enum_decl(self, o, t):
        s = self.s
        pfx = s.enum_prefix(t)
        guard = 'YAPI_%s_DEFINED' % camel_to_upper(t.name)
        o('#ifndef %s' % guard)
        o('#define %s 1' % guard)
        o('typedef enum %s {' % t.name)
        for i, (v, feats, cond) in enumerate(t.values):
            o('    %s_%s = %d,' % (pfx, re.sub(r'[-.]', '_', v).upper(), i))
        o('    %s__MAX = %d,' % (pfx, len(t.values)))
        o('} %s;' % t.name)
        o('#endif')
        o()

    def gen_record(self, o, t):
        s = self.s
        guard = 'YAPI_%s_DEFINED' % camel_to_upper(t.name) if t.kind != 'implicit' else None
        if guard:
            o('#ifndef %s' % guard)
            o('#define %s 1' % guard)
        o('struct %s {' % t.name)
        if t.kind == 'alternate':
            o('    YType type;')
            o('    union {')
            for m in t.members:
                k = s.kind(m.type)
                if k in ('struct', 'union'):
                    o('        %s %s;' % (m.type, m.cname))
                else:
                    o('        %s%s;' % (s.c_type(m.type).rstrip() + (' ' if not s.c_type(m.type).endswith('*') else ''), m.cname))
            o('    } u;')
        else:
            for m in (s.all_members(t.name) if t.kind != 'union' else s.all_members(t.base)):
                self.gen_member_field(o, m)
            if t.kind == 'union':
                branches = [b for b in t.branches]
                if branches:
                    o('    union {')
                    for v, bt, cond in branches:
                        o('        %s %s;' % (bt, c_name(v)))
                    o('    } u;')
        o('};')
        if guard:
            o('#endif')
        o()

    def gen_member_field(self, o, m):
        s = self.s
        if s.has_flag(m):
            o('    bool has_%s;' % m.cname)
        ct = s.c_type(m.type)
        sep = '' if ct.endswith('*') or ct.endswith(' ') else ' '
        o('    %s%s%s;' % (ct, sep, m.cname))

    def gen_list_record(self, o, el):
        s = self.s
        ln = list_name(el)
        guard = 'YAPI_%s_DEFINED' % camel_to_upper(ln)
        o('#ifndef %s' % guard)
        o('#define %s 1' % guard)
        o('struct %s {' % ln)
        o('    %s *next;' % ln)
        ct = s.c_type(el)
        sep = '' if ct.endswith('*') or ct.endswith(' ') else ' '
        o('    %s%svalue;' % (ct, sep))
        o('};')
        o('#endif')
        o()

    # ------------------------------------------------------------------
    # Free functions, lookup tables, visitors

    def source_head(self, o, mod):
        o('#include <assert.h>')
        o('#include <stdlib.h>')
        o()
        o('#include <glib.h>')
        o()
        o('#include "yapi/dealloc-visitor.h"')
        o('#include "yapi/visitor.h"')
        o('#include "yapi/yapi-types-%s.h"' % mod)
        for d in self.deps_of_module(mod):
            if d != 'builtin':
                o('#include "yapi/yapi-types-%s.h"' % d)
        o()

    def gen_types_source(self, mod):
        """Lookup tables and free functions of a module."""
        o = Out()
        self.source_head(o, mod)
        for t in self.mod_types(mod):
            if t.kind == 'enum' and self.part(t, 'lookup'):
                self.gen_enum_lookup(o, t)
        for t in self.mod_types(mod):
            if t.kind in ('struct', 'union', 'alternate') and self.part(t, 'free'):
                self.gen_free(o, t.name)
        for el, m in self.lists.items():
            if m == mod and self.list_part(el, 'free'):
                self.gen_free(o, list_name(el))
        self.write('yapi-types-%s.cpp' % mod, o.text())

    def gen_visit_source(self, mod):
        o = Out()
        self.source_head(o, mod)
        for t in self.mod_types(mod):
            if t.kind in ('struct', 'union', 'implicit') and self.part(t, 'members'):
                self.gen_members_visitor(o, t)
            if t.kind in ('struct', 'union') and self.part(t, 'visit'):
                self.gen_struct_visitor(o, t)
            if t.kind == 'alternate' and self.part(t, 'visit'):
                self.gen_alternate_visitor(o, t)
            if t.kind == 'enum' and self.part(t, 'visit'):
                o('bool visit_type_%s(Visitor *v, const char *name, %s *obj, Error **errp)' % (t.name, t.name))
                o('{')
                o('    int value = *obj;')
                o('    bool ok = visit_type_enum(v, name, &value, &%s_lookup, errp);' % t.name)
                o('    *obj = (%s)value;' % t.name)
                o('    return ok;')
                o('}')
                o()
        for el, m in self.lists.items():
            if m == mod and self.list_part(el, 'visit'):
                self.gen_list_visitor(o, el)
        self.write('yapi-visit-%s.cpp' % mod, o.text())

    def gen_enum_lookup(self, o, t):
        s = self.s
        o('static const char *const %s_names[] = {' % t.name)
        for v, feats, cond in t.values:
            o('    "%s",' % v)
        o('};')
        masks = [s.mask(f) for _, f, _ in t.values]
        if any(masks):
            o('static const uint64_t %s_features[] = {' % t.name)
            for m in masks:
                o('    %d,' % m)
            o('};')
            feat = '%s_features' % t.name
        else:
            feat = 'nullptr'
        o('const EnumLookupTable %s_lookup = { %s_names, %s, %d };' % (t.name, t.name, feat, len(t.values)))
        o()

    def gen_free(self, o, name):
        o('void yapi_free_%s(%s *obj)' % (name, name))
        o('{')
        o('    if (!obj) {')
        o('        return;')
        o('    }')
        o('    Visitor *v = yapi_dealloc_visitor_new();')
        o('    visit_type_%s(v, nullptr, &obj, nullptr);' % name)
        o('    visit_free(v);')
        o('}')
        o()

    def visit_member_code(self, o, m, obj, indent):
        """Visit of one member; on failure returns false."""
        s = self.s
        ind = ' ' * indent
        k = s.kind(m.type)
        field = '%s->%s' % (obj, m.cname)
        if k == 'enum':
            o(ind + 'if (!visit_type_%s(v, "%s", &%s, errp)) {' % (m.type, m.name, field))
        elif k == 'builtin':
            o(ind + 'if (!visit_type_%s(v, "%s", &%s, errp)) {' % (BUILTIN_SCALARS[m.type][1], m.name, field))
        elif k == 'list':
            o(ind + 'if (!visit_type_%s(v, "%s", &%s, errp)) {' % (list_name(m.type[1:-1]), m.name, field))
        else:
            o(ind + 'if (!visit_type_%s(v, "%s", &%s, errp)) {' % (m.type, m.name, field))
        o(ind + '    return false;')
        o(ind + '}')

    def gen_members_visitor(self, o, t):
        s = self.s
        o('bool visit_type_%s_members(Visitor *v, %s *obj, Error **errp)' % (t.name, t.name))
        o('{')
        own = t.members
        locals_ = [m for m in own if m.optional and not s.has_flag(m)]
        for m in locals_:
            o('    bool has_%s = !!obj->%s;' % (m.cname, m.cname))
        if t.base:
            o('    if (!visit_type_%s_members(v, (%s *)obj, errp)) {' % (t.base, t.base))
            o('        return false;')
            o('    }')
        for m in own:
            if not s.on(m.cond):
                pass
            ind = 4
            if m.optional:
                flag = ('obj->has_%s' if s.has_flag(m) else 'has_%s') % m.cname
                o('    if (visit_optional(v, "%s", &%s)) {' % (m.name, flag))
                ind = 8
            mask = s.mask([f for f in m.features if f in ('deprecated', 'unstable')])
            if mask:
                i = ' ' * ind
                o(i + 'if (visit_policy_reject(v, "%s", %du, errp)) {' % (m.name, mask))
                o(i + '    return false;')
                o(i + '}')
                o(i + 'if (!visit_policy_skip(v, "%s", %du)) {' % (m.name, mask))
                self.visit_member_code(o, m, 'obj', ind + 4)
                o(i + '}')
            else:
                self.visit_member_code(o, m, 'obj', ind)
            if m.optional:
                o('    }')
        if t.kind == 'union':
            tagm = [m for m in s.all_members(t.base) if m.name == t.tag]
            if not tagm:
                raise SchemaError('%s: union %s has no member %s' % (t.module, t.name, t.tag))
            tagm = tagm[0]
            enum = s.types[tagm.type]
            pfx = s.enum_prefix(enum)
            o('    switch (obj->%s) {' % tagm.cname)
            for v, bt, cond in t.branches:
                o('    case %s_%s:' % (pfx, re.sub(r'[-.]', '_', v).upper()))
                o('        return visit_type_%s_members(v, &obj->u.%s, errp);' % (bt, c_name(v)))
            done = {b[0] for b in t.branches}
            for v, _, _ in enum.values:
                if v not in done:
                    o('    case %s_%s:' % (pfx, re.sub(r'[-.]', '_', v).upper()))
            if len(done) < len(enum.values):
                o('        break;')
            o('    default:')
            o('        abort();')
            o('    }')
        o('    return true;')
        o('}')
        o()

    def gen_struct_visitor(self, o, t):
        o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp)' % (t.name, t.name))
        o('{')
        o('    bool ok = false;')
        o('    if (!visit_start_struct(v, name, (void **)obj, sizeof(%s), errp)) {' % t.name)
        o('        return false;')
        o('    }')
        o('    if (!*obj) {')
        o('        assert(visit_is_dealloc(v));')
        o('        ok = true;')
        o('        goto out_obj;')
        o('    }')
        o('    if (!visit_type_%s_members(v, *obj, errp)) {' % t.name)
        o('        goto out_obj;')
        o('    }')
        o('    ok = visit_check_struct(v, errp);')
        o('out_obj:')
        o('    visit_end_struct(v, (void **)obj);')
        o('    if (!ok && visit_is_input(v)) {')
        o('        yapi_free_%s(*obj);' % t.name)
        o('        *obj = nullptr;')
        o('    }')
        o('    return ok;')
        o('}')
        o()

    def gen_alternate_visitor(self, o, t):
        s = self.s
        o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp)' % (t.name, t.name))
        o('{')
        o('    bool ok = false;')
        o('    if (!visit_start_alternate(v, name, (GenericAlternate **)obj, sizeof(**obj), errp)) {')
        o('        return false;')
        o('    }')
        o('    if (!*obj) {')
        o('        assert(visit_is_dealloc(v));')
        o('        ok = true;')
        o('        goto out_obj;')
        o('    }')
        o('    switch ((*obj)->type) {')
        for m in t.members:
            k = s.kind(m.type)
            if k == 'builtin':
                kk = 'int' if m.type not in ('str', 'number', 'bool', 'null', 'any') else m.type
                tag = ALT_TAG[kk]
            elif k in ('struct', 'union'):
                tag = ALT_TAG['object']
            else:
                tag = ALT_TAG[k]
            o('    case %s:' % tag)
            f = '(*obj)->u.%s' % m.cname
            if k in ('struct', 'union'):
                o('        if (!visit_start_struct(v, name, nullptr, 0, errp)) {')
                o('            break;')
                o('        }')
                o('        ok = visit_type_%s_members(v, &%s, errp);' % (m.type, f))
                o('        if (ok) {')
                o('            ok = visit_check_struct(v, errp);')
                o('        }')
                o('        visit_end_struct(v, nullptr);')
            elif k == 'builtin':
                o('        ok = visit_type_%s(v, name, &%s, errp);' % (BUILTIN_SCALARS[m.type][1], f))
            elif k == 'list':
                o('        ok = visit_type_%s(v, name, &%s, errp);' % (list_name(m.type[1:-1]), f))
            else:
                o('        ok = visit_type_%s(v, name, &%s, errp);' % (m.type, f))
            o('        break;')
        o('    case YTYPE_NONE:')
        o('        abort();')
        o('    default:')
        o('        assert(visit_is_input(v));')
        o('        error_setg(errp, "Invalid parameter type for \'%%s\', expected: %s",' % t.name)
        o('                   name ? name : "null");')
        o('        g_free(*obj);')
        o('        *obj = nullptr;')
        o('    }')
        o('out_obj:')
        o('    visit_end_alternate(v, (void **)obj);')
        o('    if (!ok && visit_is_input(v)) {')
        o('        yapi_free_%s(*obj);' % t.name)
        o('        *obj = nullptr;')
        o('    }')
        o('    return ok;')
        o('}')
        o()

    def gen_list_visitor(self, o, el):
        s = self.s
        ln = list_name(el)
        k = s.kind(el)
        o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp)' % (ln, ln))
        o('{')
        o('    bool ok = false;')
        o('    %s *tail;' % ln)
        o('    if (!visit_start_list(v, name, (GenericList **)obj, sizeof(%s), errp)) {' % ln)
        o('        return false;')
        o('    }')
        o('    for (tail = *obj; tail; tail = (%s *)visit_next_list(v, (GenericList *)tail, sizeof(%s))) {' % (ln, ln))
        if k == 'builtin':
            o('        if (!visit_type_%s(v, nullptr, &tail->value, errp)) {' % BUILTIN_SCALARS[el][1])
        else:
            o('        if (!visit_type_%s(v, nullptr, &tail->value, errp)) {' % el)
        o('            goto out_obj;')
        o('        }')
        o('    }')
        o('    ok = visit_check_list(v, errp);')
        o('out_obj:')
        o('    visit_end_list(v, (void **)obj);')
        o('    if (!ok && visit_is_input(v)) {')
        o('        yapi_free_%s(*obj);' % ln)
        o('        *obj = nullptr;')
        o('    }')
        o('    return ok;')
        o('}')
        o()

    # ------------------------------------------------------------------
    # Builtins

    def gen_builtin(self):
        s = self.s
        o = Out()
        o('#ifndef YAPI_BUILTIN_TYPES_H')
        o('#define YAPI_BUILTIN_TYPES_H')
        o()
        o('#include <stdbool.h>')
        o('#include <stdint.h>')
        o()
        o('#include "yapi/visitor.h"')
        o()
        for b in BUILTIN_ORDER:
            if b in CORE_LISTS:
                continue
            self.gen_list_record(o, b)
            ln = list_name(b)
            o('void yapi_free_%s(%s *obj);' % (ln, ln))
            o('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp);' % (ln, ln))
            o()
        o('#endif')
        self.write('yapi-builtin-types.h', o.text())
        o = Out()
        o('#include <assert.h>')
        o()
        o('#include "yapi/dealloc-visitor.h"')
        o('#include "yapi/yapi-builtin-types.h"')
        o()
        for b in BUILTIN_ORDER:
            if b in CORE_LISTS:
                continue
            self.gen_list_visitor(o, b)
            self.gen_free(o, list_name(b))
        self.write('yapi-builtin-visit.cpp', o.text())

    # ------------------------------------------------------------------
    # Commands

    def spread_params(self, argtype):
        """Handler parameters and call arguments for spread arguments."""
        s = self.s
        params, args = [], []
        for m in s.all_members(argtype):
            if s.has_flag(m):
                params.append('bool has_%s' % m.cname)
                args.append('arg.has_%s' % m.cname)
            ct = s.c_type(m.type)
            if m.type == 'str':
                ct = 'const char *'
            sep = '' if ct.endswith('*') or ct.endswith(' ') else ' '
            params.append('%s%s%s' % (ct, sep, m.cname))
            args.append('arg.%s' % m.cname)
        return params, args

    def handler_proto(self, c):
        s = self.s
        params = []
        if c.args:
            if c.boxed:
                params = ['%s *arg' % c.args]
            else:
                params, _ = self.spread_params(c.args)
        params.append('Error **errp')
        ret = 'void ' if not c.ret else s.c_type(c.ret)
        sep = '' if ret.endswith('*') or ret.endswith(' ') else ' '
        return '%s%symp_%s(%s)' % (ret, sep, c_name(c.name), ', '.join(params))

    def gen_commands(self, mod, cmds):
        s = self.s
        o = Out()
        guard = 'YAPI_COMMANDS_%s_H' % mod_ident(mod).upper()
        o('#ifndef %s' % guard)
        o('#define %s' % guard)
        o()
        o('#include "yapi/yapi-types-%s.h"' % mod)
        for d in self.command_deps(cmds):
            if d not in ('builtin', mod):
                o('#include "yapi/yapi-types-%s.h"' % d)
        o()
        for c in cmds:
            o('%s;' % self.handler_proto(c))
            o('void ymp_marshal_%s(YDict *args, YObject **ret, Error **errp);' % c_name(c.name))
        o()
        o('#endif')
        self.write('yapi-commands-%s.h' % mod, o.text())

        o = Out()
        o('#include <glib.h>')
        o()
        o('#include "schema/ymp-support.h"')
        o('#include "trace/control.h"')
        o('#include "util/log.h"')
        o('#include "yapi/dealloc-visitor.h"')
        o('#include "yapi/yapi-commands-%s.h"' % mod)
        o('#include "yobject/yjson.h"')
        o()
        for c in cmds:
            cn = c_name(c.name)
            o('TRACE_EVENT_DEFINE(ymp_enter_%s, 1);' % cn)
            o('TRACE_EVENT_DEFINE(ymp_exit_%s, 1);' % cn)
        o()
        for c in cmds:
            self.gen_marshal(o, c)
        o('static TraceEvent *ymp_%s_trace_events[] = {' % mod_ident(mod))
        for c in cmds:
            cn = c_name(c.name)
            o('    &_TRACE_ymp_enter_%s_EVENT,' % cn)
            o('    &_TRACE_ymp_exit_%s_EVENT,' % cn)
        o('    nullptr,')
        o('};')
        o()
        o('void trace_yapi_commands_%s_trace_events_register_events(void)' % mod_ident(mod))
        o('{')
        o('    trace_event_register_group(ymp_%s_trace_events);' % mod_ident(mod))
        o('}')
        self.write('yapi-commands-%s.cpp' % mod, o.text())

    def command_deps(self, cmds):
        deps = []
        for c in cmds:
            for t in (c.args, c.ret):
                if t:
                    d = self.type_module(t)
                    if d not in deps:
                        deps.append(d)
        return deps

    def gen_marshal(self, o, c):
        s = self.s
        cn = c_name(c.name)
        o('void ymp_marshal_%s(YDict *args, YObject **ret, Error **errp)' % cn)
        o('{')
        o('    Error *err = nullptr;')
        o('    bool ok = false;')
        o('    Visitor *v;')
        if c.args:
            o('    %s arg = {};' % c.args)
        if c.ret:
            rt = s.c_type(c.ret)
            o('    %s%sretval;' % (rt, '' if rt.endswith('*') or rt.endswith(' ') else ' '))
        o()
        o('    v = yobject_input_visitor_new_ymp(YOBJECT(args));')
        o('    if (!visit_start_struct(v, nullptr, nullptr, 0, errp)) {')
        o('        goto out;')
        o('    }')
        if c.args:
            o('    if (visit_type_%s_members(v, &arg, errp)) {' % c.args)
            o('        ok = visit_check_struct(v, errp);')
            o('    }')
        else:
            o('    ok = visit_check_struct(v, errp);')
        o('    visit_end_struct(v, nullptr);')
        o('    if (!ok) {')
        o('        goto out;')
        o('    }')
        o()
        o('    if (ymp_trace_event_on(&_TRACE_ymp_enter_%s_DSTATE)) {' % cn)
        o('        GString *req_json = yobject_to_json(YOBJECT(args));')
        o('        if (ymp_trace_print_on(&_TRACE_ymp_enter_%s_DSTATE)) {' % cn)
        o('            yavo_log("ymp_enter_%s %%s\\n", req_json->str);' % cn)
        o('        }')
        o('        g_string_free(req_json, true);')
        o('    }')
        o()
        if c.args and c.boxed:
            call_args = ['&arg']
        elif c.args:
            _, call_args = self.spread_params(c.args)
        else:
            call_args = []
        call_args.append('&err')
        call = 'ymp_%s(%s)' % (cn, ', '.join(call_args))
        o('    %s%s;' % ('retval = ' if c.ret else '', call))
        o('    if (err) {')
        o('        if (ymp_trace_print_on(&_TRACE_ymp_exit_%s_DSTATE)) {' % cn)
        o('            yavo_log("ymp_exit_%s %%s %%d\\n", error_get_pretty(err), 0);' % cn)
        o('        }')
        o('        error_propagate(errp, err);')
        o('        goto out;')
        o('    }')
        if c.ret:
            rk = s.kind(c.ret)
            if rk == 'list':
                vf = 'visit_type_%s' % list_name(c.ret[1:-1])
            elif rk == 'builtin':
                vf = 'visit_type_%s' % BUILTIN_SCALARS[c.ret][1]
            else:
                vf = 'visit_type_%s' % c.ret
            o('    {')
            o('        Visitor *ov = yobject_output_visitor_new_ymp(ret);')
            o('        if (%s(ov, "unused", &retval, errp)) {' % vf)
            o('            visit_complete(ov, ret);')
            o('        }')
            o('        visit_free(ov);')
            o('        Visitor *dv = yapi_dealloc_visitor_new();')
            o('        %s(dv, "unused", &retval, nullptr);' % vf)
            o('        visit_free(dv);')
            o('    }')
            o('    if (*ret && ymp_trace_event_on(&_TRACE_ymp_exit_%s_DSTATE)) {' % cn)
            o('        GString *ret_json = yobject_to_json(*ret);')
            o('        if (ymp_trace_print_on(&_TRACE_ymp_exit_%s_DSTATE)) {' % cn)
            o('            yavo_log("ymp_exit_%s %%s %%d\\n", ret_json->str, 1);' % cn)
            o('        }')
            o('        g_string_free(ret_json, true);')
            o('    }')
        else:
            o('    if (ymp_trace_print_on(&_TRACE_ymp_exit_%s_DSTATE)) {' % cn)
            o('        yavo_log("ymp_exit_%s %%s %%d\\n", "{}", 1);' % cn)
            o('    }')
        o()
        o('out:')
        o('    visit_free(v);')
        if c.args:
            o('    v = yapi_dealloc_visitor_new();')
            o('    visit_start_struct(v, nullptr, nullptr, 0, nullptr);')
            o('    visit_type_%s_members(v, &arg, nullptr);' % c.args)
            o('    visit_end_struct(v, nullptr);')
            o('    visit_free(v);')
        o('}')
        o()

    # ------------------------------------------------------------------
    # Events

    def event_params(self, e):
        s = self.s
        if not e.args:
            return [], []
        params, fill = [], []
        for m in s.all_members(e.args):
            if s.has_flag(m):
                params.append('bool has_%s' % m.cname)
                fill.append('    param.has_%s = has_%s;' % (m.cname, m.cname))
            ct = s.c_type(m.type)
            if ct.endswith('*'):
                pt = 'const ' + ct if s.kind(m.type) == 'builtin' and m.type == 'str' else ct
            else:
                pt = ct
            sep = '' if pt.endswith('*') or pt.endswith(' ') else ' '
            params.append('%s%s%s' % (pt, sep, m.cname))
            if m.type == 'str':
                fill.append('    param.%s = (char *)%s;' % (m.cname, m.cname))
            else:
                fill.append('    param.%s = %s;' % (m.cname, m.cname))
        return params, fill

    def gen_events(self, mod, evs):
        s = self.s
        o = Out()
        guard = 'YAPI_EVENTS_%s_H' % mod_ident(mod).upper()
        o('#ifndef %s' % guard)
        o('#define %s' % guard)
        o()
        o('#include "yapi/yapi-types-%s.h"' % mod)
        for d in self.command_deps(evs):
            if d not in ('builtin', mod):
                o('#include "yapi/yapi-types-%s.h"' % d)
        o()
        for e in evs:
            params, _ = self.event_params(e)
            o('void yapi_event_send_%s(%s);' % (e.name.lower(), ', '.join(params) or 'void'))
        o()
        o('#endif')
        self.write('yapi-events-%s.h' % mod, o.text())
        o = Out()
        o('#include "schema/ymp-support.h"')
        o('#include "yapi/yapi-emit-events.h"')
        o('#include "yapi/yapi-events-%s.h"' % mod)
        o()
        for e in evs:
            params, fill = self.event_params(e)
            o('void yapi_event_send_%s(%s)' % (e.name.lower(), ', '.join(params) or 'void'))
            o('{')
            o('    YDict *ymp = ymp_event_build_dict("%s");' % e.name)
            if e.args:
                named = s.types[e.args].kind != 'implicit'
                o('    %s param = {};' % e.args)
                for f in fill:
                    o(f)
                o('    YObject *obj = nullptr;')
                o('    Visitor *v = yobject_output_visitor_new_ymp(&obj);')
                if named:
                    o('    %s *pp = &param;' % e.args)
                    o('    visit_type_%s(v, "%s", &pp, &error_abort);' % (e.args, e.name))
                else:
                    o('    visit_start_struct(v, "%s", nullptr, 0, &error_abort);' % e.name)
                    o('    visit_type_%s_members(v, &param, &error_abort);' % e.args)
                    o('    visit_check_struct(v, &error_abort);')
                    o('    visit_end_struct(v, nullptr);')
                o('    visit_complete(v, &obj);')
                o('    if (ydict_size(yobject_to_ydict(obj))) {')
                o('        ydict_put_obj(ymp, "data", obj);')
                o('    } else {')
                o('        yobject_unref(obj);')
                o('    }')
                o('    yapi_event_emit(YAPI_EVENT_%s, ymp);' % e.name)
                o('    visit_free(v);')
            else:
                o('    yapi_event_emit(YAPI_EVENT_%s, ymp);' % e.name)
            o('    yobject_unref(ymp);')
            o('}')
            o()
        self.write('yapi-events-%s.cpp' % mod, o.text())

    def gen_event_enum(self):
        s = self.s
        o = Out()
        o('#ifndef YAPI_EMIT_EVENTS_H')
        o('#define YAPI_EMIT_EVENTS_H')
        o()
        o('#include <stdint.h>')
        o()
        o('#include "yapi/enum-lookup.h"')
        o()
        o('typedef enum YapiEventId {')
        for e in s.events:
            o('    YAPI_EVENT_%s = %d,' % (e.name, e.number))
        o('    YAPI_EVENT__MAX = %d,' % s.event_max)
        o('} YapiEventId;')
        o()
        o('extern const EnumLookupTable YapiEventId_lookup;')
        o()
        o('/* Shortest interval between two sends of an event, in milliseconds;')
        o(' * 0 for events passed on at once. */')
        o('extern const int64_t yapi_event_rate_limit_ms[YAPI_EVENT__MAX];')
        o()
        o('#endif')
        self.write('yapi-emit-events.h', o.text())
        o = Out()
        o('#include "yapi/yapi-emit-events.h"')
        o()
        # Numbers the schema does not carry keep an empty name.
        names = [''] * s.event_max
        for e in s.events:
            names[e.number] = e.name
        o('static const char *const YapiEventId_names[YAPI_EVENT__MAX] = {')
        for i, n in enumerate(names):
            o('    "%s", /* %d */' % (n, i))
        o('};')
        o('const EnumLookupTable YapiEventId_lookup = { YapiEventId_names, nullptr, YAPI_EVENT__MAX };')
        limits = [0] * s.event_max
        for e in s.events:
            if 'rate-limit' in e.options:
                limits[e.number] = 1000
        o()
        o('const int64_t yapi_event_rate_limit_ms[YAPI_EVENT__MAX] = {')
        for i, n in enumerate(limits):
            o('    %d, /* %s */' % (n, names[i] or i))
        o('};')
        self.write('yapi-emit-events.cpp', o.text())

    # ------------------------------------------------------------------
    # Registry

    def gen_registry(self):
        s = self.s
        o = Out()
        o('#include "schema/ymp-support.h"')
        mods = []
        for c in s.commands:
            if c.module not in mods:
                mods.append(c.module)
        for m in mods:
            o('#include "yapi/yapi-commands-%s.h"' % m)
        o('#include "yapi/yapi-init-commands.h"')
        o()
        o('void ymp_init_marshal(YmpCommandList *cmds)')
        o('{')
        o('    ymp_command_list_clear(cmds);')
        for c in s.commands:
            if not s.on(c.cond):
                continue
            bits = 0
            for opt in c.options:
                bits |= OPTION_BITS[opt]
            o('    ymp_register_command(cmds, "%s", ymp_marshal_%s, %d, %du);'
              % (c.name, c_name(c.name), bits, s.mask(c.features)))
        o('}')
        o()
        o('void ymp_register_trace_events(void)')
        o('{')
        for m in mods:
            o('    trace_yapi_commands_%s_trace_events_register_events();' % mod_ident(m))
        o('}')
        self.write('yapi-init-commands.cpp', o.text())
        o = Out()
        o('#ifndef YAPI_INIT_COMMANDS_H')
        o('#define YAPI_INIT_COMMANDS_H')
        o()
        o('typedef struct YmpCommandList YmpCommandList;')
        o()
        o('void ymp_init_marshal(YmpCommandList *cmds);')
        o('void ymp_register_trace_events(void);')
        for m in mods:
            o('void trace_yapi_commands_%s_trace_events_register_events(void);' % mod_ident(m))
        o()
        o('#endif')
        self.write('yapi-init-commands.h', o.text())

    def gen_unavailable(self, available):
        """Handlers of commands whose subsystem is not part of this build."""
        s = self.s
        o = Out()
        o('#include "util/error.h"')
        mods = []
        for c in s.commands:
            if c.module not in mods:
                mods.append(c.module)
        for m in mods:
            o('#include "yapi/yapi-commands-%s.h"' % m)
        o()
        for c in s.commands:
            if c.name in available or not s.on(c.cond):
                continue
            o('%s' % self.handler_proto(c))
            o('{')
            o('    error_setg(errp, "The command %s is not available in this build");' % c.name)
            if c.ret:
                o('    return {};')
            o('}')
            o()
        self.write('yapi-unavailable-commands.cpp', o.text())

    # ------------------------------------------------------------------
    # Introspection

    def gen_introspect(self):
        s = self.s
        entries = []          # (sortkey-less) list of dicts, in order
        names = {}            # type name -> introspection name
        queue = []
        seen = set()
        counter = [0]
        empty = '<empty>'

        def iname(t):
            if t.startswith('['):
                return '[%s]' % iname(t[1:-1])
            if t in BUILTIN_SCALARS:
                return BUILTIN_SCALARS[t][2]
            return names[t]

        def refer(t):
            if t.startswith('['):
                el = t[1:-1]
                key = '[%s]' % (BUILTIN_SCALARS[el][2] if el in BUILTIN_SCALARS else el)
                if key not in seen:
                    seen.add(key)
                    queue.append(t)
                refer(el)
                return
            key = BUILTIN_SCALARS[t][2] if t in BUILTIN_SCALARS else t
            if key in seen:
                return
            seen.add(key)
            if t not in BUILTIN_SCALARS:
                names[t] = str(counter[0])
                counter[0] += 1
            queue.append(t)

        # The empty object is a type of its own.
        s.types[empty] = Entity('struct', empty, 'builtin', 0)
        cmd_entries = []
        for e in s.entities:
            if e.kind not in ('command', 'event'):
                continue
            refer(e.args or empty)
            if e.kind == 'command':
                refer(e.ret or empty)
            cmd_entries.append(e)
        for t in s.types.values():
            if t.listed:
                refer(t.name)
        qi = 0
        while qi < len(queue):
            t = queue[qi]
            qi += 1
            if t.startswith('[') or t in BUILTIN_SCALARS:
                continue
            ent = s.types[t]
            if ent.kind in ('struct', 'implicit', 'union'):
                for m in s.all_members(t):
                    refer(m.type)
                for b in ent.branches:
                    refer(b[1])
            elif ent.kind == 'alternate':
                for m in ent.members:
                    refer(m.type)
        self.introspect_names = names

        def feats(fs):
            return [f for f in fs]

        out = []
        for e in cmd_entries:
            if not s.on(e.cond):
                continue
            d = {'name': e.name, 'meta-type': e.kind, 'arg-type': iname(e.args or empty)}
            if e.kind == 'command':
                d['ret-type'] = iname(e.ret or empty)
                if 'oob' in e.options:
                    d['allow-oob'] = True
            if e.features:
                d['features'] = feats(e.features)
            out.append(d)
        for t in queue:
            if t.startswith('['):
                out.append({'name': iname(t), 'meta-type': 'array', 'element-type': iname(t[1:-1])})
                continue
            if t in BUILTIN_SCALARS:
                out.append({'name': iname(t), 'meta-type': 'builtin', 'json-type': BUILTIN_SCALARS[t][3]})
                continue
            ent = s.types[t]
            if not s.on(ent.cond):
                continue
            d = {'name': iname(t)}
            if ent.kind == 'enum':
                d['meta-type'] = 'enum'
                mem = []
                for v, fs, cond in ent.values:
                    if not s.on(cond):
                        continue
                    md = {'name': v}
                    if fs:
                        md['features'] = fs
                    mem.append(md)
                d['members'] = mem
                d['values'] = [m['name'] for m in mem]
            elif ent.kind == 'alternate':
                d['meta-type'] = 'alternate'
                d['members'] = [{'type': iname(m.type)} for m in ent.members if s.on(m.cond)]
            else:
                d['meta-type'] = 'object'
                mem = []
                for m in s.all_members(t) if t != empty else []:
                    if not s.on(m.cond):
                        continue
                    md = {'name': m.name, 'type': iname(m.type)}
                    if m.optional:
                        md['default'] = None
                    if m.features:
                        md['features'] = m.features
                    mem.append(md)
                d['members'] = mem
                if ent.kind == 'union':
                    d['tag'] = ent.tag
                    tagm = [m for m in s.all_members(ent.base) if m.name == ent.tag][0]
                    enum = s.types[tagm.type]
                    var = []
                    done = set()
                    for v, bt, cond in ent.branches:
                        done.add(v)
                        if s.on(cond):
                            var.append({'case': v, 'type': iname(bt)})
                    for v, fs, cond in enum.values:
                        if v not in done and s.on(cond):
                            var.append({'case': v, 'type': iname(empty)})
                    d['variants'] = var
                if ent.features:
                    d['features'] = [f for f in ent.features]
            out.append(d)
        self.introspection = out

        o = Out()
        o('#include "yobject/yobject.h"')
        o('#include "yapi/yapi-introspect.h"')
        o()
        counter2 = [0]
        defs = []

        def lit(val):
            if val is None:
                return 'YLIT_YNULL()'
            if val is True or val is False:
                return 'YLIT_YBOOL(%s)' % ('true' if val else 'false')
            if isinstance(val, str):
                return 'YLIT_YSTR("%s")' % val
            if isinstance(val, list):
                items = [lit(x) for x in val]
                n = counter2[0]
                counter2[0] += 1
                defs.append('static const YLitObject ylit_l%d[] = {\n    %s\n};' %
                            (n, ',\n    '.join(items + ['YLIT_END()'])))
                return 'YLIT_YLIST(ylit_l%d)' % n
            if isinstance(val, dict):
                items = ['{ "%s", %s }' % (k, lit(val[k])) for k in sorted(val, key=lambda k: k.encode())]
                n = counter2[0]
                counter2[0] += 1
                defs.append('static const YLitDictEntry ylit_d%d[] = {\n    %s\n};' %
                            (n, ',\n    '.join(items + ['{}'])))
                return 'YLIT_YDICT(ylit_d%d)' % n
            raise SchemaError('bad literal')
        top = lit(out)
        for d in defs:
            o(d)
        o()
        o('const YLitObject ymp_schema_ylit = %s;' % top)
        self.write('yapi-introspect.cpp', o.text())
        o = Out()
        o('#ifndef YAPI_INTROSPECT_H')
        o('#define YAPI_INTROSPECT_H')
        o()
        o('#include "yobject/yobject.h"')
        o()
        o('extern const YLitObject ymp_schema_ylit;')
        o()
        o('#endif')
        self.write('yapi-introspect.h', o.text())


def main(argv):
    if len(argv) < 3:
        sys.stderr.write('usage: ympgen.py INDEX OUTDIR [--stamp FILE] [--depfile FILE]\n')
        return 2
    index, outdir = argv[1], argv[2]
    stamp = None
    depfile = None
    if '--stamp' in argv:
        stamp = argv[argv.index('--stamp') + 1]
    if '--depfile' in argv:
        depfile = argv[argv.index('--depfile') + 1]
    try:
        schema = Schema(index)
    except (SchemaError, OSError) as e:
        sys.stderr.write('ympgen: %s\n' % e)
        return 1
    ydir = os.path.join(outdir, 'yapi')
    os.makedirs(ydir, exist_ok=True)
    g = Gen(schema, ydir)
    try:
        available = set()
        avail_file = os.path.join(os.path.dirname(index), 'handlers.list')
        if os.path.exists(avail_file):
            schema.inputs.append(avail_file)
            with open(avail_file) as f:
                for line in f:
                    line = line.split('#', 1)[0].strip()
                    if line:
                        available.add(line.split()[0])
        g.gen_builtin()
        for mod in schema.modules:
            g.gen_types_header(mod)
            g.gen_types_source(mod)
            g.gen_visit_source(mod)
            # Every module has all six files, so the build knows them up front.
            cmds = [c for c in schema.commands if c.module == mod and schema.on(c.cond)]
            g.gen_commands(mod, cmds)
            evs = [e for e in schema.events if e.module == mod and schema.on(e.cond)
                   and 'no-sender' not in e.options]
            g.gen_events(mod, evs)
        g.gen_event_enum()
        g.gen_registry()
        g.gen_unavailable(available)
        g.gen_introspect()
    except SchemaError as e:
        sys.stderr.write('ympgen: %s\n' % e)
        return 1
    if stamp:
        with open(stamp, 'w') as f:
            f.write('\n'.join(g.written) + '\n')
    if depfile:
        with open(depfile, 'w') as f:
            f.write('%s: %s\n' % (stamp, ' '.join(schema.inputs + [os.path.abspath(__file__)])))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
