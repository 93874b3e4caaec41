#!/usr/bin/python3
"""Reads an OpenDocument spreadsheet with python3-odf (a reader written apart from ours) and prints
its sheets as JSON: {"mimetype": ..., "sheets": {name: [[{"type", "value", "text"}, ...], ...]}}.
A cell's "value" is office:value for a float cell, else null; "text" is its paragraphs' text."""
import json
import sys

from odf import teletype
from odf.opendocument import load
from odf.table import Table, TableCell, TableRow
from odf.text import P


def cell(c):
    kind = c.getAttribute('valuetype')
    value = c.getAttribute('value') if kind == 'float' else None
    text = '\n'.join(teletype.extractText(p) for p in c.getElementsByType(P))
    return {'type': kind, 'value': value, 'text': text}


def main(path):
    doc = load(path)
    sheets = {}
    for table in doc.spreadsheet.getElementsByType(Table):
        rows = []
        for row in table.getElementsByType(TableRow):
            rows.append([cell(c) for c in row.getElementsByType(TableCell)])
        sheets[table.getAttribute('name')] = rows
    json.dump({'mimetype': doc.mimetype, 'sheets': sheets}, sys.stdout)


if __name__ == '__main__':
    main(sys.argv[1])
