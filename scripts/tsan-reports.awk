# Reads ThreadSanitizer logs and prints one line per report: "<log file>\t<report>", where the
# report is its kind and, for each access (at most two), the top frame with its thread's name:
#   data race: convert_run (decoder_pcm.cpp:35) [sv-rc-ws-net] / memcpy in decoder_t::pull (decoder.cpp:162)
#   [host-audio]
# A frame of the sanitizer's runtime (an interceptor: memcpy, operator delete) names the frame
# that called it; a frame outside our sources (JUCE, websocketpp, the C++ library) is followed by
# the first frame of ours below it, after "<". Template arguments and parameter lists are left
# out, so that the same report reads the same from any build. The stacks that only describe
# (where a block was allocated, a mutex or a thread made) are left out, unless a report has no
# other; a fatal signal's stack has no thread.
#
#   awk -v root=<source root> -f scripts/tsan-reports.awk <logs...>   (logs of a build in build/tsan)
# POSIX awk (mawk).

function basename(path) { sub(/.*\//, "", path); return path }

# A demangled name without its template arguments, parameter list and return type.
function short_name(name,    out, depth, i, c) {
    gsub(/\(anonymous namespace\)::/, "", name)
    sub(/ const$/, "", name)
    if (substr(name, length(name)) == ")") {
        depth = 0
        for (i = length(name); i > 0; i--) {
            c = substr(name, i, 1)
            if (c == ")") depth++
            else if (c == "(" && --depth == 0) break
        }
        if (i > 1) name = substr(name, 1, i - 1)
        if (name ~ /operator$/) name = name "()" # a call operator without its parameters
    }
    out = ""; depth = 0
    for (i = 1; i <= length(name); i++) {
        c = substr(name, i, 1)
        if (c == "<") depth++
        else if (c == ">" && depth > 0) depth--
        else if (depth == 0) out = out c
    }
    if (match(out, /[^ ]*operator [^ ]+$/)) return substr(out, RSTART)
    sub(/^.* /, "", out)
    return out
}

# Our sources, as the build names them: relative to build/tsan, or absolute.
function ours(file) {
    if (root != "" && index(file, root "/") == 1) file = substr(file, length(root) + 2)
    else sub(/^\.\.\/\.\.\//, "", file)
    return file ~ /^(bench|common|gui_components|plug-in|receiver|resources|tests|transmitter)\//
}

# "#n func file:line (module+0x...)" as "func (file:line)"; sets g_file and g_runtime.
function frame_text(text,    file) {
    sub(/^ *#[0-9]+ /, "", text)
    sub(/^0x[0-9a-f]+ in /, "", text)
    g_runtime = text ~ /\(libtsan\.so[^)]*\)$/
    sub(/ \([^()]*\+0x[0-9a-f]+\)$/, "", text)
    file = text
    sub(/.* /, "", file)
    g_file = file
    if (file != text) text = substr(text, 1, length(text) - length(file) - 1)
    return short_name(text) " (" basename(file) ")"
}

function thread_name(ref) {
    if (ref == "main thread") return "main"
    return (ref in names) ? names[ref] : "unnamed"
}

function new_stack(is_description, thread) {
    nstacks++
    describes[nstacks] = is_description
    who[nstacks] = thread
    top[nstacks] = ""; caller_of[nstacks] = ""; has_ours[nstacks] = 0
    in_stack = 1
}

function flush_report(    n, i, text, sep) {
    if (kind == "") return
    n = 0; text = ""; sep = ""
    for (i = 1; i <= nstacks && n < 2; i++)
        if (!describes[i]) {
            n++
            text = text sep top[i] (who[i] == "" ? "" : " [" thread_name(who[i]) "]")
            sep = " / "
        }
    if (n == 0 && nstacks > 0) text = top[1]
    printf "%s\t%s%s\n", report_file, kind, (text == "" ? "" : ": " text)
    kind = ""
}

/(WARNING|ERROR): ThreadSanitizer: / {
    flush_report()
    kind = $0
    sub(/^.*ThreadSanitizer: /, "", kind)
    sub(/ \((pid=|pc ).*$/, "", kind)
    gsub(/ 0x[0-9a-f]+/, "", kind)
    report_file = FILENAME
    nstacks = 0; in_stack = 0
    split("", names)
    if ($0 ~ /ERROR: ThreadSanitizer: /) new_stack(0, "") # a fatal signal: its stack follows at once
    next
}
kind == "" { next }
/^SUMMARY: ThreadSanitizer/ { flush_report(); next }
/^  [A-Z].*:$/ {
    # A stack's head: an access ("Write of size 8 at ... by thread T5:"), a previous one, a
    # mutex taken, or a description.
    thread = ""
    if (match($0, /by (main thread|thread T[0-9]+)/)) thread = substr($0, RSTART + 3, RLENGTH - 3)
    sub(/^thread /, "", thread)
    new_stack($0 ~ /^  (Location is|Mutex M[0-9]+ .*created at|Thread T[0-9]+ .*created by|As if synchronized)/, thread)
    if (match($0, /^  Thread T[0-9]+ '[^']*'/)) {
        ref = substr($0, 10, RLENGTH - 9); name = ref
        sub(/ .*/, "", ref); sub(/^[^']*'/, "", name); sub(/'$/, "", name)
        names[ref] = name
    }
    next
}
/^ *#[0-9]+ / && in_stack {
    if (has_ours[nstacks]) next
    text = frame_text($0)
    if (g_runtime) {
        if (top[nstacks] == "" && caller_of[nstacks] == "") {
            sub(/ \(.*$/, "", text)
            caller_of[nstacks] = text " in "
        }
        next
    }
    if (top[nstacks] == "")
        top[nstacks] = caller_of[nstacks] text
    else if (ours(g_file))
        top[nstacks] = top[nstacks] " < " text
    has_ours[nstacks] = ours(g_file)
    next
}
/^$/ { in_stack = 0 }
END { flush_report() }
