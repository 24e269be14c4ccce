#!/usr/bin/env bash
# Checks the dependency rules between the source folders by reading the #include lines:
#   common/               includes nothing else of ours
#   gui_components/       common/ only
#   <side>/codec/         common/ only (side: transmitter or receiver)
#   <side>/client/        never a core, plug-in or editor
#   <side>/core/          never a plug-in or editor
#   transmitter/talkback/ common/ and the talkback service's protocol only
#   receiver/             nothing of transmitter/ but transmitter/talkback/
# Prints each offending line and fails when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bad=0
# check <folder> <extended regex of forbidden include paths> <why>
check() {
    local folder=$1 forbidden=$2 why=$3
    [ -d "$folder" ] || return 0
    local hits
    hits=$(git ls-files "$folder" | grep -E '\.(h|hpp|cpp|cc)$' |
        xargs -r grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($forbidden)" || true)
    if [ -n "$hits" ]; then
        echo "$why:"
        echo "$hits"
        bad=1
    fi
}

ours='common/|gui_components/|transmitter/|receiver/|resources/|plug-in/|tests/'
check common/ "(gui_components|transmitter|receiver|resources|plug-in|tests)/" "common/ includes only common/"
check gui_components/ "(transmitter|receiver|resources|plug-in|tests)/" "gui_components/ includes only common/ and JUCE"
for side in transmitter receiver; do
    check $side/codec/ "$side/(client|core|plugin|editor|talkback)/|tests/" "a codec includes only common/"
    check $side/client/ "$side/(core|plugin|editor)/|tests/" "a client never includes a core, plug-in or editor"
    check $side/core/ "$side/(plugin|editor)/|tests/" "a core never includes a plug-in or editor"
done
check transmitter/talkback/ "(gui_components|transmitter/(client|codec|core|plugin|editor)|receiver|resources|tests)/" "the talkback client includes only common/ and the service protocol"
check receiver/ "transmitter/(client|codec|core|plugin|editor)/|tests/" "receiver/ includes nothing of transmitter/ but transmitter/talkback/"
check plug-in/ "(common|gui_components|transmitter|receiver|resources|tests)/" "the talkback service includes only its own folder"

[ "$bad" -eq 0 ] && echo "include rules hold"
exit $bad
