#!/usr/bin/env python3
# Strict reader of maildir-quota --json output for the tests: standard input must be UTF-8 text
# made of lines that each hold one JSON object. Prints one line per leaf value:
# "<object index>\t<dotted member path>\t<value>", where a string is "s:" and the hex of its
# UTF-8 bytes and anything else is its JSON text. Any malformed input ends with status 1.
import json
import sys

def walk(index, path, value):
    if isinstance(value, dict):
        if not value:
            print(f"{index}\t{path}\t{{}}")
        for key, member in value.items():
            walk(index, f"{path}.{key}" if path else key, member)
    elif isinstance(value, str):
        print(f"{index}\t{path}\ts:{value.encode('utf-8').hex()}")
    else:
        print(f"{index}\t{path}\t{json.dumps(value)}")

def no_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        sys.exit(f"duplicate member in {keys}")
    return dict(pairs)

def main():
    text = sys.stdin.buffer.read().decode("utf-8")  # strict: invalid UTF-8 fails here
    if text and not text.endswith("\n"):
        sys.exit("output does not end with a newline")
    for index, line in enumerate(text.split("\n")[:-1]):
        value = json.loads(line, object_pairs_hook=no_duplicates,
                           parse_constant=lambda name: sys.exit(f"not JSON: {name}"))
        if not isinstance(value, dict):
            sys.exit(f"line {index + 1} is no JSON object")
        walk(index, "", value)

main()
