"""Archives inside checkpoints, bounded before they are unpacked: a TAR (a .nemo file) whose
extended headers are read only up to a size, and a PyTorch checkpoint (a ZIP) whose members
may inflate to no more than a few times what it stores.

Every fault raises Refusal with a sentence that names the file and what is wrong.
"""
import tarfile
import zipfile

from files import Refusal

# A GNU long name or a pax header is a path and a few records: far below this. Python's tarfile
# reads each whole into memory, so one declared larger is refused before it is read.
EXTENDED_HEADER_LIMIT = 64 << 10
# All the extended headers of one archive together.
EXTENDED_HEADERS_LIMIT = 4 << 20
# What the members of a compressed archive may unpack to, as a multiple of its own size:
# weights hardly compress.
MAX_EXPANSION = 10

_EXTENDED = (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK, tarfile.XHDTYPE, tarfile.XGLTYPE,
             tarfile.SOLARIS_XHDTYPE)


class _HeaderTooLarge(tarfile.TarError):
    pass


class _BoundedInfo(tarfile.TarInfo):
    """A TAR header that refuses an extended header above the limits before tarfile reads it."""

    def _proc_member(self, tar):
        if self.type in _EXTENDED:
            seen = getattr(tar, "extended_bytes", 0) + self.size
            if self.size > EXTENDED_HEADER_LIMIT:
                raise _HeaderTooLarge("declares an extended header of %d bytes, more than the %d one may hold" %
                                      (self.size, EXTENDED_HEADER_LIMIT))
            if seen > EXTENDED_HEADERS_LIMIT:
                raise _HeaderTooLarge("declares more than %d bytes of extended headers" % EXTENDED_HEADERS_LIMIT)
            tar.extended_bytes = seen
        return super()._proc_member(tar)


def open_tar(fileobj, path):
    """tarfile.open of a TAR (compressed or not) whose extended headers are bounded; a fault
    names `path`. Iterating it may refuse as well: use it inside tar_faults()."""
    with tar_faults(path):
        return tarfile.open(fileobj=fileobj, mode="r:*", tarinfo=_BoundedInfo)


class tar_faults:
    """Turns what tarfile raises into one Refusal naming the archive."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        return self

    def __exit__(self, kind, error, _):
        if error is None or isinstance(error, Refusal):
            return False
        if isinstance(error, _HeaderTooLarge):
            raise Refusal("%s %s" % (self.path, error)) from None
        if isinstance(error, tarfile.TarError):
            raise Refusal("%s is not a .nemo archive: it is not a readable TAR file" % self.path) from None
        if isinstance(error, RecursionError):
            raise Refusal("%s chains more extended headers than a TAR file has" % self.path) from None
        if isinstance(error, (OSError, EOFError)):
            raise Refusal("cannot read the .nemo archive %s: %s" % (self.path, error)) from None
        return False


def check_torch_zip(fileobj, size, where):
    """Refuses a PyTorch checkpoint whose ZIP members declare more than MAX_EXPANSION times the
    `size` bytes it takes, before torch.load inflates them. A checkpoint in the older pickle
    format is no ZIP and stores its bytes as they are, and a ZIP without a readable directory
    cannot be inflated: both are left to torch.load to read or refuse."""
    start = fileobj.tell()
    try:
        with zipfile.ZipFile(fileobj) as z:
            declared = sum(info.file_size for info in z.infolist())
    except (zipfile.BadZipFile, OSError, EOFError, ValueError):
        return
    finally:
        fileobj.seek(start)
    if declared > MAX_EXPANSION * size:
        raise Refusal("%s declares %d bytes in its members, more than %d times the %d bytes it takes" %
                      (where, declared, MAX_EXPANSION, size))
