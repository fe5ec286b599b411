#!/bin/sh
# A test run started from another Python's environment: a python3 that
# fails first on PATH, and PYTHONHOME and PYTHONPATH naming a folder without
# a standard library. The interpreter of the script tests ($1) and a test
# program ($2, with the filter $3) still run Debian's python3 with its own
# modules, and so does everything they start.
set -eu
python=$1
program=$2
filter=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin" "$dir/lib"
printf '#!/bin/sh\necho "the caller'\''s python3 ran" >&2\nexit 97\n' > "$dir/bin/python3"
chmod +x "$dir/bin/python3"
PATH="$dir/bin:$PATH" PYTHONHOME="$dir/lib" PYTHONPATH="$dir/lib" PYTHONSTARTUP="$dir/lib/startup.py"
export PATH PYTHONHOME PYTHONPATH PYTHONSTARTUP
if python3 -c pass 2>/dev/null || /usr/bin/python3 -c pass 2>/dev/null; then
  echo "FAILED: the caller's environment runs Python"
  exit 1
fi
"$python" -c '
import os, shutil, ssl, sys
assert sys.executable == "/usr/bin/python3", sys.executable
assert not [name for name in os.environ if name.startswith("PYTHON")], os.environ
assert os.path.samefile(shutil.which("python3"), "/usr/bin/python3"), shutil.which("python3")
'
"$program" --gtest_filter="$filter"
