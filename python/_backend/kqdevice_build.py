"""A build backend of the standard library only, for this one package: the wheel holds the
kqdevice/ modules and the metadata of pyproject.toml ([project]: name, version, description,
requires-python, the pytest entry point). An editable install is a .pth file that points at this
directory."""

import base64
import hashlib
import io
import os
import tarfile
import tomllib
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "kqdevice"


def _project():
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as source:
        return tomllib.load(source)["project"]


def _dist_name(project):
    return f"{project['name'].replace('-', '_')}-{project['version']}"


def _metadata(project):
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}",
             f"Summary: {project.get('description', '')}"]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    return "\n".join(lines) + "\n"


def _entry_points(project):
    text = ""
    for group, points in project.get("entry-points", {}).items():
        text += f"[{group}]\n" + "".join(f"{name} = {target}\n" for name, target in points.items()) + "\n"
    return text


def _dist_info(project):
    name = _dist_name(project)
    files = {
        f"{name}.dist-info/METADATA": _metadata(project),
        f"{name}.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: kqdevice_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
        f"{name}.dist-info/entry_points.txt": _entry_points(project),
    }
    return {path: text.encode() for path, text in files.items()}


def _write_wheel(directory, files):
    project = _project()
    name = _dist_name(project)
    files = dict(files)
    files.update(_dist_info(project))
    record_path = f"{name}.dist-info/RECORD"
    record = ""
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record += f"{path},sha256={digest},{len(data)}\n"
    record += f"{record_path},,\n"
    files[record_path] = record.encode()
    wheel = f"{name}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, wheel), "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files.items():
            archive.writestr(path, data)
    return wheel


def _modules():
    files = {}
    for directory, _, names in os.walk(os.path.join(HERE, PACKAGE)):
        for name in sorted(names):
            if name.endswith(".py"):
                path = os.path.join(directory, name)
                with open(path, "rb") as source:
                    files[os.path.relpath(path, HERE).replace(os.sep, "/")] = source.read()
    return files


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _modules())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, {f"{PACKAGE}.pth": (HERE + "\n").encode()})


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    name = _dist_name(project)
    archive_name = f"{name}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, archive_name), "w:gz") as archive:
        for relative in ["pyproject.toml", "README.md", "_backend/kqdevice_build.py", *_modules()]:
            path = os.path.join(HERE, relative)
            if os.path.exists(path):
                archive.add(path, arcname=f"{name}/{relative}")
        info = tarfile.TarInfo(f"{name}/PKG-INFO")
        data = _metadata(project).encode()
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    return archive_name
