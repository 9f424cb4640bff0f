"""Outside readers for the kestrun suites.

  check_mat.py mat FILE...     each MAT-file read with scipy.io.loadmat:
                               "<file> <variable> <rows> <cols>", then the
                               elements column by column as hex floats
  check_mat.py elf MODULE      the descriptor sections of a module file read
                               with pyelftools: "<section> <size> <align>"
                               and "<section> value <int32>" for the counts
"""
import struct
import sys


def mat(paths):
    import scipy.io
    for path in paths:
        m = scipy.io.loadmat(path)
        names = [k for k in m if not k.startswith('__')]
        for k in names:
            a = m[k]
            print(path, k, a.shape[0], a.shape[1])
            for v in a.flatten(order='F'):
                print(float(v).hex())


def elf(path):
    from elftools.elf.elffile import ELFFile
    with open(path, 'rb') as f:
        e = ELFFile(f)
        order = '<' if e.little_endian else '>'
        print('class', e.elfclass)
        for s in e.iter_sections():
            if not s.name.startswith('.VQCO.'):
                continue
            print(s.name, s['sh_size'], s['sh_addralign'])
            if s.name.endswith('size') and s['sh_size'] == 4:
                print(s.name, 'value', struct.unpack(order + 'i', s.data())[0])
            if s.name == '.VQCO.defaultparams':
                print(s.name, 'first', struct.unpack(order + 'd', s.data()[:8])[0].hex())


if __name__ == '__main__':
    if sys.argv[1] == 'mat':
        mat(sys.argv[2:])
    else:
        elf(sys.argv[2])
