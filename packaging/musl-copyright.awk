# musl's Debian copyright file, as paragraphs for eagerread's: without its
# header and the stanzas of its Debian packaging, which no binary carries,
# and with every file pattern under musl/, so that none claims eagerread's
# own files.
BEGIN { RS = ""; ORS = "\n\n" }
NR == 1 { next }
/^Files: debian\// { next }
/^Files:/ {
  n = split($0, lines, "\n")
  out = ""
  in_files = 1
  for (i = 1; i <= n; i++) {
    line = lines[i]
    if (i == 1) {
      sub(/^Files: */, "", line)
      gsub(/[^ \t]+/, "musl/&", line)
      line = "Files: " line
    } else if (in_files && line ~ /^[ \t]/) {
      indent = line
      sub(/[^ \t].*/, "", indent)
      sub(/^[ \t]+/, "", line)
      gsub(/[^ \t]+/, "musl/&", line)
      line = indent line
    } else {
      in_files = 0
    }
    out = out (i > 1 ? "\n" : "") line
  }
  print out
  next
}
{ print }
