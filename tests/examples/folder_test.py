"""The folder example, run against the built program: it compresses every video of a
folder tree into the same places under another folder, reports each file, logs each
file's exit status and sums up the bytes saved; failures are logged per file; jobs go
to other machines through an sshloginfile; an interruption leaves no partial output.
On a real folder it leaves hidden files alone, gives every video an output of its own,
keeps the results of an earlier run unless told to overwrite them, and a bad option
stops it before any job. The manual page's batch recipe, run as printed, does the same
for a folder's .mov files."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

PROGRAM = os.environ["QVC_PROGRAM"]
SOURCE_DIR = Path(os.environ["QVC_SOURCE_DIR"])
FFMPEG = os.environ["QVC_FFMPEG"]
FFPROBE = os.environ.get("QVC_FFPROBE") or shutil.which("ffprobe")
SCRIPT = SOURCE_DIR / "examples/compress-folder.sh"
MAN_PAGE = SOURCE_DIR / "doc/quorle-video-compress.1"
FAKE_SSH = Path(__file__).resolve().parent / "fake-ssh"


def ffmpeg(*arguments):
    subprocess.run([FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *arguments], check=True)


def read_log(path):
    lines = path.read_text().splitlines()
    header = lines[0].split("\t")
    return {row["file"]: row for row in (dict(zip(header, line.split("\t"))) for line in lines[1:])}


def picture(path):
    """The width and height of a video's picture and whether it has sound, by ffprobe."""
    shown = subprocess.run([FFPROBE, "-v", "error", "-show_entries", "stream=codec_type,width,height",
                            "-of", "json", str(path)], capture_output=True, text=True, check=True)
    streams = json.loads(shown.stdout)["streams"]
    video = next(stream for stream in streams if stream["codec_type"] == "video")
    return video["width"], video["height"], any(stream["codec_type"] == "audio" for stream in streams)


def files_under(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())


def stamp(path):
    """What changes when a file is written again: the tool deletes it and makes a new one."""
    status = path.stat()
    return status.st_ino, status.st_mtime_ns, path.read_bytes()


def man_page_recipe():
    """The folder recipe of the manual page's EXAMPLES, as a shell reads it."""
    lines = MAN_PAGE.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("Compress every video of a folder"))
    body = lines[lines.index(".nf", start) + 1:lines.index(".fi", start)]
    return "\n".join(body).replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\") + "\n"


class FolderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixtures = Path(tempfile.mkdtemp(prefix="qvc-folder-fixtures-"))
        cls.clip = cls.fixtures / "clip.mp4"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
               "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", str(cls.clip))
        cls.silent = cls.fixtures / "silent.mkv"
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=240x180:rate=25", "-t", "1", "-c:v", "libx264",
               "-pix_fmt", "yuv420p", str(cls.silent))
        cls.tiny = cls.fixtures / "tiny.mov"
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=15",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
               "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", str(cls.tiny))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures)

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="qvc-folder-"))
        self.addCleanup(shutil.rmtree, self.work)
        self.input = self.work / "videos"
        self.output = self.work / "small"
        self.input.mkdir()

    def put(self, name, fixture):
        path = self.input / name
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(fixture, path)

    def put_three(self):
        self.put("a.mp4", self.clip)
        self.put("trip/b.MOV", self.clip)
        self.put("c.mkv", self.silent)
        (self.input / "notes.txt").write_text("not a video\n")
        return {"a.mp4": "a.mp4", "trip/b.MOV": "trip/b.MOV", "c.mkv": "c.mp4"}

    def compress(self, *options, env=None, tool=PROGRAM, profile="screen"):
        return subprocess.run(["bash", str(SCRIPT), "--tool", str(tool), "--profile", profile, *options,
                               str(self.input), str(self.output)],
                              capture_output=True, text=True, timeout=120, env=env)

    def recording_tool(self, copies=False):
        """A stand-in for the tool that records each call's input and output, then runs the
        program or, when copies is set, answers the check of the options as the program
        does and copies the input to the output in place of compressing it. Returns it and
        a function that gives the jobs it ran, as (input, output) relative to the two
        folders, after checking how many calls checked the options."""
        calls = self.work / "calls"
        calls.touch()
        tool = self.work / "recording-tool"
        job = ('[[ -r $1 ]] || { echo "cannot read the input file" >&2; exit 2; }\ncp -- "$1" "$2"\n'
               if copies else f'exec "{PROGRAM}" "$@"\n')
        tool.write_text("#!/usr/bin/env bash\n"
                        'call=$(printf "%s\\t" "$1" "$2")\n'
                        f'echo "$call" >>"{calls}"\n' + job)
        tool.chmod(0o755)

        def jobs(checks=1):
            made = [line.split("\t")[:2] for line in calls.read_text().splitlines()]
            inside = [call for call in made if call[0].startswith(f"{self.input}/")]
            self.assertEqual(len(made) - len(inside), checks, f"checks of the options: {made}")
            return sorted((str(Path(source).relative_to(self.input)), str(Path(target).relative_to(self.output)))
                          for source, target in inside)
        return tool, jobs

    def assertCompressed(self, run, outputs):
        """Every file compressed to its place, reported, logged with its sizes, and summed up."""
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        log = read_log(self.output / "compress-folder.log")
        self.assertEqual(set(log), set(outputs))
        saved = 0
        for source, target in outputs.items():
            in_bytes = (self.input / source).stat().st_size
            out_bytes = (self.output / target).stat().st_size
            saved += in_bytes - out_bytes
            self.assertEqual(log[source]["status"], "0")
            self.assertEqual((int(log[source]["input_bytes"]), int(log[source]["output_bytes"])), (in_bytes, out_bytes))
            self.assertIn(f"ok       {source}  {in_bytes} -> {out_bytes} bytes\n", run.stdout)
        self.assertIn(f"{len(outputs)} files: {len(outputs)} compressed, 0 skipped, 0 failed, 0 not finished\n",
                      run.stdout)
        self.assertRegex(run.stdout, rf"bytes, {saved} bytes saved \(")
        return log

    def test_three_files_on_the_local_cores(self):
        outputs = self.put_three()
        log = self.assertCompressed(self.compress(), outputs)
        self.assertEqual({row["machine"] for row in log.values()}, {os.uname().nodename})
        self.assertEqual(files_under(self.output), sorted(list(outputs.values()) + ["compress-folder.log"]))

    def test_each_failure_logged_with_its_status_and_line(self):
        self.put("good.mp4", self.clip)
        (self.input / "broken.mov").write_text("not a video\n")
        run = self.compress()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        log = read_log(self.output / "compress-folder.log")
        self.assertEqual(log["good.mp4"]["status"], "0")
        self.assertEqual(log["broken.mov"]["status"], "1")
        self.assertTrue(log["broken.mov"]["message"].startswith("cannot open the media: "))
        self.assertEqual(log["broken.mov"]["output_bytes"], "0")
        self.assertIn("FAILED   broken.mov  status 1: cannot open the media: ", run.stdout)
        self.assertIn("2 files: 1 compressed, 0 skipped, 1 failed, 0 not finished\n", run.stdout)
        self.assertFalse((self.output / "broken.mov").exists())

    def test_several_machines_from_an_sshloginfile(self):
        outputs = self.put_three()
        logins = self.work / "machines"
        logins.write_text(f"# one job at a time on each\n1//{FAKE_SSH} host-a\n1//{FAKE_SSH} host-b\n")
        ssh_log = self.work / "ssh.log"
        run = self.compress("--sshloginfile", str(logins), env=dict(os.environ, FAKE_SSH_LOG=str(ssh_log)))
        log = self.assertCompressed(run, outputs)
        self.assertLessEqual({row["machine"] for row in log.values()}, {"host-a", "host-b"})
        self.assertEqual(set(ssh_log.read_text().split()), {"host-a", "host-b"})

    def test_interruption_stops_jobs_and_leaves_no_partial_output(self):
        # Minutes of 720p, made quickly by joining copies of one second without re-encoding.
        second = self.work / "second.mp4"
        ffmpeg("-f", "lavfi", "-i", "color=c=gray:size=1280x720:rate=30", "-t", "1",
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(second))
        ffmpeg("-stream_loop", "59", "-i", str(second), "-c", "copy", str(self.input / "first.mp4"))
        shutil.copyfile(self.input / "first.mp4", self.input / "second.mp4")

        # Ctrl-C at a terminal signals the whole foreground process group.
        run = subprocess.Popen(["bash", str(SCRIPT), "--tool", PROGRAM, "--jobs", "1", "--profile", "camera-high",
                                str(self.input), str(self.output)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            deadline = time.monotonic() + 30
            while not (self.output / "first.mp4").exists() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue((self.output / "first.mp4").exists(), "the first job never started writing")
            os.killpg(run.pid, signal.SIGINT)
            stdout, stderr = run.communicate(timeout=60)
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
        self.assertEqual(run.returncode, 130, stdout + stderr)
        log = read_log(self.output / "compress-folder.log")
        self.assertEqual(log["first.mp4"]["status"], "143")
        self.assertEqual((log["second.mp4"]["status"], log["second.mp4"]["message"]), ("-", "not run: interrupted"))
        self.assertIn("2 files: 0 compressed, 0 skipped, 0 failed, 2 not finished\n", stdout)
        self.assertEqual([p.name for p in self.output.iterdir()], ["compress-folder.log"])


    def put_real_folder(self):
        """A folder as people have them: the same name in two sub-folders, spaces, hidden
        files and folders, and a video the tool cannot write under its own name beside
        one named as its output would be. The sources differ in size and sound, so that
        ffprobe tells which output came from which."""
        self.put("a/IMG_0001.mov", self.tiny)
        self.put("b/IMG_0001.mov", self.tiny)
        self.put("my trip/day one.mov", self.tiny)
        self.put("talk.mkv", self.silent)
        self.put("talk.mp4", self.tiny)
        self.put(".hidden.mov", self.tiny)
        self.put(".thumbnails/x.mp4", self.tiny)
        self.put("a/.cache/y.mov", self.tiny)
        (self.input / "notes.txt").write_text("not a video\n")
        tiny, silent = (160, 120, True), (240, 180, False)
        return {"a/IMG_0001.mov": ("a/IMG_0001.mov", tiny), "b/IMG_0001.mov": ("b/IMG_0001.mov", tiny),
                "my trip/day one.mov": ("my trip/day one.mov", tiny), "talk.mkv": ("talk.mkv.mp4", silent),
                "talk.mp4": ("talk.mp4", tiny)}

    def test_a_real_folder_then_again(self):
        videos = self.put_real_folder()
        # One result of an earlier run is there already, and is kept as it is.
        earlier = self.output / "b/IMG_0001.mov"
        earlier.parent.mkdir(parents=True)
        shutil.copyfile(self.tiny, earlier)
        kept = stamp(earlier)
        tool, jobs = self.recording_tool()

        run = self.compress(tool=tool)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(jobs(), sorted((source, target) for source, (target, _) in videos.items()
                                        if source != "b/IMG_0001.mov"))
        self.assertEqual(files_under(self.output),
                         sorted([target for target, _ in videos.values()] + ["compress-folder.log"]))
        for source, (target, shape) in videos.items():
            self.assertEqual(picture(self.output / target), shape, source)
        self.assertEqual(stamp(earlier), kept)
        log = read_log(self.output / "compress-folder.log")
        self.assertEqual({source: row["status"] for source, row in log.items()},
                         {source: "skipped" if source == "b/IMG_0001.mov" else "0" for source in videos})
        self.assertEqual(log["b/IMG_0001.mov"]["message"], "kept b/IMG_0001.mov")
        self.assertIn("skipping 1 files whose output exists", run.stdout)
        self.assertIn("5 files: 4 compressed, 1 skipped, 0 failed, 0 not finished\n", run.stdout)

        # A second run finds every output there and runs no job.
        before = {target: stamp(self.output / target) for target, _ in videos.values()}
        again = self.compress(tool=tool)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual(len(jobs(checks=2)), 4)
        self.assertEqual({target: stamp(self.output / target) for target, _ in videos.values()}, before)
        self.assertEqual({row["status"] for row in read_log(self.output / "compress-folder.log").values()},
                         {"skipped"})
        self.assertIn("5 files: 0 compressed, 5 skipped, 0 failed, 0 not finished\n", again.stdout)

    def test_overwrite_compresses_again(self):
        self.put("clip.mov", self.tiny)
        self.output.mkdir()
        (self.output / "clip.mov").write_text("an earlier result\n")
        run = self.compress("--overwrite")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(read_log(self.output / "compress-folder.log")["clip.mov"]["status"], "0")
        self.assertEqual(picture(self.output / "clip.mov"), (160, 120, True))
        self.assertIn("1 files: 1 compressed, 0 skipped, 0 failed, 0 not finished\n", run.stdout)

    def test_outputs_named_before_any_job(self):
        # Names the tool cannot write take .mp4 in place of their extension, after it when
        # that is taken, then a number; names it can write stay, whatever their case.
        cases = [
            (["talk.mkv"], {"talk.mkv": "talk.mp4"}),
            (["talk.mkv", "talk.mp4"], {"talk.mkv": "talk.mkv.mp4", "talk.mp4": "talk.mp4"}),
            (["talk.mkv", "talk.mp4", "talk.mkv.mp4"],
             {"talk.mkv": "talk.mkv.2.mp4", "talk.mp4": "talk.mp4", "talk.mkv.mp4": "talk.mkv.mp4"}),
            (["a.AVI", "a.webm"], {"a.AVI": "a.mp4", "a.webm": "a.webm.mp4"}),
            (["x.MOV", "x.m4v", "sub/x.mkv"], {"x.MOV": "x.MOV", "x.m4v": "x.m4v", "sub/x.mkv": "sub/x.mp4"}),
        ]
        for names, outputs in cases:
            with self.subTest(names=names):
                shutil.rmtree(self.input)
                shutil.rmtree(self.output, ignore_errors=True)
                for name in names:
                    self.put(name, self.tiny)
                tool, jobs = self.recording_tool(copies=True)
                (self.work / "calls").write_text("")
                run = self.compress(tool=tool)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(jobs(), sorted(outputs.items()))

    def test_bad_options_stop_it_before_any_job(self):
        self.put("clip.mov", self.tiny)
        tool, jobs = self.recording_tool()
        cases = [  # options, what the one line says, whether the tool was asked
            (["--profile", "cmaera"], "compress-folder.sh: unknown profile cmaera; the profiles are "
             "camera-optimized|camera-balanced|camera-high|screen-optimized|screen-balanced|screen-high", 1),
            (["--encoder", "hardwear"], "usage: compress-folder.sh ", 0),
            (["--jobs", "0"], "usage: compress-folder.sh ", 0),
            (["--overwite"], "usage: compress-folder.sh ", 0),
            (["--tool", str(self.work / "missing-tool")], "compress-folder.sh: cannot run ", 0),
        ]
        for options, line, checks in cases:
            with self.subTest(options=options):
                (self.work / "calls").write_text("")
                run = subprocess.run(["bash", str(SCRIPT), "--tool", str(tool), *options,
                                      str(self.input), str(self.output)], capture_output=True, text=True, timeout=60)
                self.assertEqual((run.returncode, run.stdout), (2, ""))
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertTrue(run.stderr.startswith(line), run.stderr)
                self.assertEqual(jobs(checks=checks), [])
                self.assertFalse(self.output.exists())
        with self.subTest("no input folder"):
            run = subprocess.run(["bash", str(SCRIPT), "--tool", str(tool), str(self.work / "vidoes"),
                                  str(self.output)], capture_output=True, text=True, timeout=60)
            self.assertEqual((run.returncode, run.stderr), (2, f"compress-folder.sh: no folder {self.work / 'vidoes'}\n"))
            self.assertFalse(self.output.exists())

    def test_the_manual_pages_recipe(self):
        """The recipe as printed, with the tool on PATH: every .mov once, in its sub-folder,
        an earlier result kept, and a second run changes nothing."""
        self.put("a/IMG_0001.mov", self.tiny)
        self.put("b/IMG_0001.mov", self.tiny)
        self.put("my trip/day one.mov", self.tiny)
        self.put("it's here.mov", self.tiny)
        self.put("talk.mkv", self.silent)
        earlier = self.output / "b/IMG_0001.mp4"
        earlier.parent.mkdir(parents=True)
        earlier.write_text("an earlier result\n")
        outputs = ["a/IMG_0001.mp4", "b/IMG_0001.mp4", "it's here.mp4", "my trip/day one.mp4"]
        bin_dir = self.work / "bin"
        bin_dir.mkdir()
        (bin_dir / "quorle-video-compress").symlink_to(PROGRAM)
        env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
        recipe = man_page_recipe()
        self.assertIn("quorle-video-compress", recipe)

        run = subprocess.run(["bash", "-c", recipe], cwd=self.work, env=env, capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, recipe + run.stdout + run.stderr)
        self.assertEqual(files_under(self.output), outputs)
        self.assertEqual(earlier.read_text(), "an earlier result\n")
        for output in outputs[:1] + outputs[2:]:
            self.assertEqual(picture(self.output / output), (160, 120, True), output)

        before = {output: stamp(self.output / output) for output in outputs}
        again = subprocess.run(["bash", "-c", recipe], cwd=self.work, env=env, capture_output=True, text=True,
                               timeout=120)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual({output: stamp(self.output / output) for output in outputs}, before)

if __name__ == "__main__":
    unittest.main()
