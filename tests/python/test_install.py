"""The package installed by `cmake --install --component python` works on its own: imported from
the install folder in a fresh interpreter, with nothing of the build on its path."""
import os
import subprocess
import sys


def test_installed_package_runs_a_sim(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["CMAKE_COMMAND"], "--install", os.environ["VQ_BUILD_DIR"], "--component", "python",
                    "--prefix", str(prefix)], check=True, capture_output=True)
    site = prefix / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "dist-packages"
    assert (site / "vqmod" / "__init__.py").exists()
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VQ_MODULE_DIR", "VQHOST")}
    env["PYTHONPATH"] = str(site)
    code = ("import vqmod, os; assert os.path.dirname(vqmod.__file__) == os.environ['EXPECT']; "
            "r = vqmod.sim('velmora_b', 0.3, workdir=os.environ['WD']); print(r.steps)")
    p = subprocess.run([sys.executable, "-c", code], env=dict(env, EXPECT=str(site / "vqmod"), WD=str(tmp_path / "w")),
                       capture_output=True, text=True, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "30"
