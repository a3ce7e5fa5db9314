#!/usr/bin/env bash
# device/check_packaging.sh SOURCE_DIR: checks that the device files agree with each other where
# no device build is at hand to find out: each init service's binary has its exec type, domain
# and file context, is installed with its init script, and each AIDL interface's binder name has
# a service context; every type a context file names is declared. Prints each disagreement;
# exits 1 if there is one.
set -euo pipefail
top=$1
policy=$top/device/sepolicy
failures=0
fail() { echo "check_packaging: $*"; failures=$((failures + 1)); }
declared() { grep -qE "^type $1," "$policy"/*.te; }

for rc in "$top"/device/*_service.rc; do
  read -r _ name path _ < <(grep -E '^service ' "$rc")
  grep -qE "^${path//./\\.}[[:space:]]+u:object_r:${name}_exec:s0$" "$policy/file_contexts" ||
    fail "$path is not labelled ${name}_exec in file_contexts"
  declared "${name}_exec" || fail "type ${name}_exec is not declared"
  declared "$name" || fail "domain $name is not declared"
  grep -qF "init_daemon_domain($name)" "$policy/$name.te" || fail "$name.te does not make $name init's daemon"
  grep -qF "init_rc: [\"device/$(basename "$rc")\"]" "$top/Android.bp" || fail "Android.bp does not install $(basename "$rc")"
done

for aidl in $(find "$top/aidl" -name '*.aidl'); do
  package=$(sed -nE 's/^package ([A-Za-z0-9_.]+);.*/\1/p' "$aidl")
  interface=$(sed -nE 's/^interface ([A-Za-z0-9_]+).*/\1/p' "$aidl")
  grep -qE "^${package//./\\.}\\.$interface[[:space:]]" "$policy/service_contexts" ||
    fail "$package.$interface has no service context"
done

for type in $(grep -ohE 'u:object_r:[a-z0-9_]+:s0' "$policy"/*_contexts | cut -d: -f3 | sort -u); do
  declared "$type" || fail "type $type of a context file is not declared"
done

[ "$failures" -eq 0 ]
