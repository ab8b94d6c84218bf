# After the title macro, which turns hyphenation back on: no hyphenation,
# and no line break after a hyphen, so that commands and paths copied from
# a page are whole.
/^\.TH /a\
.nh\
.cflags 0 -\\(hy
