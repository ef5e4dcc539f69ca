"""What CPython's Windows build (PCbuild/*.vcxproj, MSBuild projects)
compiles, read from its project files, so that a build with other tools
compiles the same sources with the same definitions.

Only what those projects use is understood: the sources (ClCompile items,
each with its own definitions and include directories), the definitions and
include directories every source of a project gets, the system libraries
it links and the names it exports beyond its own (/EXPORT options). $(NAME)
is replaced from the caller's variables (an unknown one is an error: the
project changed); an element whose Condition is not among the caller's
conditions that hold is left out.
"""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET
from collections.abc import Collection, Mapping
from dataclasses import dataclass
from pathlib import Path

from .progress import StepFailed

NS = "{http://schemas.microsoft.com/developer/msbuild/2003}"
VARIABLE = re.compile(r"\$\((\w+)\)")
# MSBuild's "the values inherited", at the end of a list.
INHERITED = re.compile(r"%\(\w+\)")
# The linker's /EXPORT:NAME[,PRIVATE] option.
EXPORT = re.compile(r"/EXPORT:(\w+)((?:,\w+)*)", re.IGNORECASE)


@dataclass(frozen=True)
class Unit:
    """One source and what it alone is compiled with."""

    source: Path
    defines: tuple[str, ...]
    includes: tuple[Path, ...]


@dataclass(frozen=True)
class Project:
    units: tuple[Unit, ...]
    defines: tuple[str, ...]
    includes: tuple[Path, ...]
    # Import libraries without their suffix ("ws2_32"), as -l takes them.
    libraries: tuple[str, ...]
    # Lines of a module-definition (.def) file's EXPORTS ("NAME PRIVATE").
    exports: tuple[str, ...] = ()


class _Reader:
    def __init__(self, path: Path, variables: Mapping[str, str], holds: Collection[str]):
        self.path, self.variables, self.holds = path, variables, holds

    def expand(self, text: str) -> str:
        def value(match: re.Match[str]) -> str:
            if match.group(1) not in self.variables:
                raise StepFailed(f"{self.path.name}: no value for $({match.group(1)})")
            return self.variables[match.group(1)]

        return VARIABLE.sub(value, INHERITED.sub("", text))

    def kept(self, element: ET.Element) -> bool:
        condition = element.get("Condition")
        return condition is None or condition.strip() in self.holds

    def values(self, element: ET.Element | None) -> list[str]:
        if element is None or not self.kept(element):
            return []
        return [v.strip() for v in self.expand(element.text or "").split(";") if v.strip()]

    def path_of(self, text: str) -> Path:
        # Backslashes are the separators, and relative paths start at PCbuild/.
        return self.path.parent / self.expand(text).replace("\\", "/")


def read(path: Path, variables: Mapping[str, str], holds: Collection[str]) -> Project:
    """The project at PATH, with VARIABLES and the conditions that HOLD."""
    reader = _Reader(path, variables, holds)
    root = ET.parse(path).getroot()
    defines: list[str] = []
    includes: list[Path] = []
    libraries: list[str] = []
    exports: list[str] = []
    for group in root.iter(f"{NS}ItemDefinitionGroup"):
        if not reader.kept(group):
            continue
        for compile_ in group.iter(f"{NS}ClCompile"):
            if reader.kept(compile_):
                for element in compile_.iter(f"{NS}PreprocessorDefinitions"):
                    defines += reader.values(element)
                for element in compile_.iter(f"{NS}AdditionalIncludeDirectories"):
                    includes += map(reader.path_of, reader.values(element))
        for link in group.iter(f"{NS}Link"):
            for element in link.iter(f"{NS}AdditionalDependencies"):
                libraries += [name.removesuffix(".lib") for name in reader.values(element)]
            for element in link.iter(f"{NS}AdditionalOptions"):
                for text in reader.values(element):
                    for name, options in EXPORT.findall(text):
                        exports.append(" ".join([name, *options.split(",")[1:]]))
    units = []
    for group in root.iter(f"{NS}ItemGroup"):
        if not reader.kept(group):
            continue
        for item in group.iter(f"{NS}ClCompile"):
            if item.get("Include") is None or not reader.kept(item):
                continue
            item_defines = reader.values(item.find(f"{NS}PreprocessorDefinitions"))
            item_includes = reader.values(item.find(f"{NS}AdditionalIncludeDirectories"))
            units.append(
                Unit(
                    reader.path_of(item.get("Include", "")),
                    tuple(item_defines),
                    tuple(map(reader.path_of, item_includes)),
                )
            )
    return Project(tuple(units), tuple(defines), tuple(includes), tuple(libraries), tuple(exports))


def frozen_modules(path: Path, variables: Mapping[str, str]) -> list[tuple[str, Path, Path]]:
    """The modules the project at PATH (_freeze_module.vcxproj) freezes: for
    each item naming one (ModName), its name, its source and the header the
    interpreter's frozen.c or getpath.c includes (OutFile)."""
    reader = _Reader(path, variables, ())
    found = []
    for item in ET.parse(path).getroot().iter():
        name, out = item.find(f"{NS}ModName"), item.find(f"{NS}OutFile")
        if name is not None and out is not None and item.get("Include"):
            source = reader.path_of(item.get("Include", ""))
            found.append((name.text or "", source, reader.path_of(out.text or "")))
    return found
