#!/usr/bin/env bash
# Installs what is missing, builds, and starts the IOC on the in-process simulated camera "Fake_1"
# with the example start-up script. Type IOC shell commands at the prompt; `exit` stops it.
# It shares build/ with the normal test suite (same configuration) and builds only the IOC.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$top/build" -- gemloApp
cd "$top/iocBoot/iocGemlo"
exec "$top/build/GemloApp/src/gemloApp" st.cmd
