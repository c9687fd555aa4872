# Applied to scdoc's output. man's .TH turns hyphenation back on after scdoc's .nh: turn it off
# again, so no word is split at a line's end.
/^\.TH /a .nh
# Options, paths and program names are set in bold or italics: their hyphens become \-, after
# which no line breaks, so `--firmware-dir` or `orbitrack-receiver-emu` stays whole.
:hyphen
s/\(\\f[BI][^\\]*\)-/\1\\-/
t hyphen
