#!/usr/bin/env python3
"""Writes the man page tmx_orvel.yml(5) from the configuration table of the
README, so that both describe the same keys with the same defaults.

    python3 docs/man/config_page.py README.md > docs/man/tmx_orvel.yml.5

The tests run it again and compare its output with the page in the tree.
"""
import re
import sys

HEAD = r""".TH TMX_ORVEL.YML 5 2026-12-18 tmx_orvel "File Formats"
.SH NAME
tmx_orvel.yml \- configuration file of tmx_orvel
.SH SYNOPSIS
.I /etc/tavi/tmx_orvel.yml
.SH DESCRIPTION
The configuration of
.BR tmx_orvel (8),
one YAML file named by its
.B \-config
option.
Every key can be overridden from the environment as
.BI TMX_ORVEL__ SECTION __ KEY
(for example
.B TMX_ORVEL__HTTP_PORT=7000
or
.BR TMX_ORVEL__AMQP__SEND_TIMEOUT=10s ),
and the fixed variables named below take precedence over both the file and
those variables.
Durations are written with units
.RB ( 15m ", " 5s ", " 1h30m );
a bare YAML number counts nanoseconds (start\-up warns about it).
A key the service does not know is logged at start as a warning and is a
problem for
.BR "tmx_orvel \-check\-config" .
The package's file is a conffile: an upgrade keeps the operator's changes.
.SH KEYS
Each entry gives the key, its fixed environment variable where it has one,
its default and its meaning.
"""

TAIL = r""".SH FILES
.TP
.I /etc/tavi/tmx_orvel.yml
The configuration of the package.
.TP
.I /etc/default/tmx\-orvel
The environment of the unit: the train identity and the fixed variables.
.SH SEE ALSO
.BR tmx_orvel (8),
.I /usr/share/doc/tmx\-orvel/README.md
(section Configuration)
"""


def roff(text):
    """Markdown of a table cell to roff: code in bold, links as their text."""
    text = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", text)
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = re.sub(r"`([^`]*)`", r"\\fB\1\\fR", text)
    text = text.replace("**", "")
    return text


def text_line(line):
    # A line that starts with a dot or a quote would be read as a request.
    return ("\\&" if line.startswith((".", "'")) else "") + line + "\n"


def rows(readme):
    section = readme.split("\n## Configuration\n", 1)[1].split("\n## ", 1)[0]
    for line in section.splitlines():
        if not line.startswith("| ") or line.startswith("| Key ") or line.startswith("|---"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 4:
            sys.exit(f"configuration table row without 4 cells: {line}")
        yield cells


def main():
    readme = open(sys.argv[1], encoding="utf-8").read()
    out = [HEAD]
    for key, variable, default, meaning in rows(readme):
        name = variable if key == "—" else key
        out.append(".TP\n")
        out.append(f".B {roff(name)}\n")
        out.append(text_line(roff(meaning[:1].upper() + meaning[1:]) + "."))
        details = []
        if default:
            details.append(f"Default: {roff(default)}.")
        if key != "—" and variable:
            details.append(f"Environment: {roff(variable)}.")
        if details:
            out.append(".br\n")
            out.append(text_line(" ".join(details)))
    out.append(TAIL)
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
