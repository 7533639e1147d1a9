"""wfm view in a real browser (headless Chromium driven by Selenium): the
overview drawn (canvas pixels read back), the annotation list, annotations
drawn, edited and deleted in the page and saved exactly into the metadata
file, and a hostile label shown as text."""

import json
import os
import shutil

import pytest

webdriver = pytest.importorskip("selenium.webdriver")
pytest.importorskip("starlette")
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from kestrix.wfm import convert, read  # noqa: E402
from viewer import BURST, DESCRIPTION, FC, FS, HOSTILE, META, N, Viewer, write_recording  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
pytestmark = [
    pytest.mark.skipif(not (CHROMIUM and DRIVER), reason="needs chromium and chromium-driver"),
    # the sanitizer run preloads its runtime into every process, the browser's too
    pytest.mark.skipif(bool(os.environ.get("WFM_SANITIZED")), reason="not under the preloaded sanitizers"),
]


@pytest.fixture(scope="module")
def browser():
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=1400,1000"):
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service(DRIVER), options=opts)
    yield d
    d.quit()


def open_page(browser, v):
    browser.get(v.url)
    wait = WebDriverWait(browser, 60)
    wait.until(lambda d: d.execute_script(
        "return document.body.dataset.overview === 'complete' && document.body.dataset.view === 'drawn'"))
    return wait


def overview_columns(browser):
    """Mean brightness of each column of the overview canvas, and the share of pixels drawn."""
    return browser.execute_script("""
        const c = document.getElementById('overview'), ctx = c.getContext('2d');
        const d = ctx.getImageData(0, 0, c.width, c.height - 6).data, h = c.height - 6, cols = [];
        let drawn = 0;
        for (let x = 0; x < c.width; x++) {
          let s = 0;
          for (let y = 0; y < h; y++) { const o = (y * c.width + x) * 4; s += d[o] + d[o + 1] + d[o + 2]; if (d[o + 3]) drawn++; }
          cols.push(s / h);
        }
        return [cols, drawn / (c.width * h)];""")


def labels(browser):
    """The texts of the annotation list, read at once (the list is redrawn after each change)."""
    return browser.execute_script(
        "return Array.from(document.querySelectorAll('#ann-list li'), (li) => li.textContent)")


def no_script_ran(browser):
    assert browser.title == "wfm view"
    assert not browser.find_elements(By.CSS_SELECTOR, "img, script:not([src]), #meta b")
    severe = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert not severe, severe


def test_recording_overview_list_and_hostile_label(browser, tmp_path):
    rec = write_recording(tmp_path)
    with Viewer(rec) as v:
        open_page(browser, v)
        cols, drawn = overview_columns(browser)
        assert drawn > 0.95
        # the burst's columns stand out from the noise around them
        w = len(cols)
        a, b = int(BURST[0] / N * w), int((BURST[0] + BURST[1]) / N * w)
        burst, rest = max(cols[a : b + 1]), sorted(cols[: a - 4] + cols[b + 5 :])
        assert burst > rest[len(rest) // 2] + 20
        got = labels(browser)
        assert got[0].startswith("burst @ 30 ms") and got[1].startswith(HOSTILE + " @ 50 ms")
        assert DESCRIPTION in browser.find_element(By.ID, "meta").get_attribute("textContent")
        no_script_ran(browser)
        # next/previous and the filter
        browser.find_element(By.ID, "ann-next").click()
        assert browser.find_element(By.CSS_SELECTOR, "#ann-list li.selected").text.startswith("burst")
        view = browser.execute_script("return window.wfmView.view")
        assert view["start"] <= BURST[0] and view["start"] + view["count"] >= BURST[0] + BURST[1]
        browser.find_element(By.ID, "ann-filter").send_keys("img")
        assert labels(browser) == [HOSTILE + " @ 50 ms"]
        assert browser.find_element(By.ID, "ann-form").get_attribute("hidden")  # started without --edit
    assert rec.read_text("utf-8") == META


def test_blue_and_archive_pages(browser, tmp_path):
    rec = write_recording(tmp_path)
    blue, arch = tmp_path / "rec.blue", tmp_path / "arch.sigmf"
    with pytest.warns(UserWarning):
        convert(str(rec), str(blue))
    convert(str(rec), str(arch))
    with Viewer(blue, arch, "--edit") as v:
        open_page(browser, v)
        assert overview_columns(browser)[1] > 0.95
        assert "BLUE files cannot hold annotations" in browser.find_element(By.ID, "notice-text").text
        assert browser.find_element(By.ID, "save-sigmf").is_displayed()
        assert labels(browser) == []
        browser.execute_script("const s = document.getElementById('capture'); s.value = '1';"
                               " s.dispatchEvent(new Event('change'));")
        WebDriverWait(browser, 60).until(lambda d: len(labels(d)) == 2 and d.execute_script(
            "return document.body.dataset.overview === 'complete'"))
        assert labels(browser)[0].startswith("burst")
        assert "archive" in browser.find_element(By.ID, "notice-text").text
        no_script_ran(browser)


def test_annotations_drawn_edited_and_deleted_in_the_page(browser, tmp_path):
    sigmf = pytest.importorskip("sigmf")
    rec = write_recording(tmp_path)
    with Viewer(rec, "--edit") as v:
        wait = open_page(browser, v)
        browser.find_element(By.ID, "draw").click()
        boxes = browser.find_element(By.ID, "boxes")
        ActionChains(browser).move_to_element_with_offset(boxes, -300, -100).click_and_hold() \
            .move_by_offset(120, 60).release().perform()
        wait.until(lambda d: not d.find_element(By.ID, "ann-form").get_attribute("hidden")
                   and len(labels(d)) == 3)
        drawn = json.loads(rec.read_text("utf-8"))["annotations"]
        new = [a for a in drawn if a.get("core:label") == ""]
        assert len(new) == 1 and 0 < new[0]["core:sample_count"] < N
        assert new[0]["core:freq_lower_edge"] < new[0]["core:freq_upper_edge"]

        # its fields set exactly in the form and saved
        for field, value in (("ann-label", "drawn <b>x</b>"), ("ann-comment", "seen by eye"), ("ann-start", "12345"),
                             ("ann-samples", "678"), ("ann-flo", "914800000"), ("ann-fhi", "914900000.5")):
            el = browser.find_element(By.ID, field)
            el.clear()
            el.send_keys(value)
        browser.find_element(By.ID, "ann-save").click()
        expected = META.replace('"annotations": [\n', '"annotations": [\n' + """    {
      "core:sample_start": 12345,
      "core:sample_count": 678,
      "core:label": "drawn <b>x</b>",
      "core:freq_lower_edge": 914800000,
      "core:freq_upper_edge": 914900000.5,
      "core:comment": "seen by eye"
    },
""")
        wait.until(lambda d: rec.read_text("utf-8") == expected)
        h = sigmf.sigmffile.fromfile(str(rec))
        h.validate()
        assert "drawn <b>x</b>" in labels(browser)[0]
        no_script_ran(browser)

        # dragged in the page: moved by its middle, then stretched by its right edge
        browser.find_element(By.CSS_SELECTOR, "#ann-list li").click()  # brings it into view
        wait.until(lambda d: d.execute_script("return window.wfmView.view.count === 1356"))
        per_px = browser.execute_script(
            "const c = document.getElementById('boxes'); return window.wfmView.view.count / c.clientWidth")
        start0 = browser.execute_script("return window.wfmView.view.start")
        x_mid = (12345 + 339 - start0) / per_px - boxes.size["width"] / 2
        y_mid = (1 - (914.85e6 - 914.5e6) / 1e6) * boxes.size["height"] - boxes.size["height"] / 2
        ActionChains(browser).move_to_element_with_offset(boxes, int(x_mid), int(y_mid)).click_and_hold() \
            .move_by_offset(100, 0).release().perform()
        wait.until(lambda d: json.loads(rec.read_text("utf-8"))["annotations"][0]["core:sample_start"] != 12345)
        moved = json.loads(rec.read_text("utf-8"))["annotations"][0]
        assert abs(moved["core:sample_start"] - (12345 + 100 * per_px)) <= 2 * per_px
        assert moved["core:sample_count"] == 678 and moved["core:label"] == "drawn <b>x</b>"
        assert (moved["core:freq_lower_edge"], moved["core:freq_upper_edge"]) == (914800000, 914900000.5)
        x_right = (moved["core:sample_start"] + 678 - start0) / per_px - boxes.size["width"] / 2
        ActionChains(browser).move_to_element_with_offset(boxes, int(x_right), int(y_mid)).click_and_hold() \
            .move_by_offset(50, 0).release().perform()
        wait.until(lambda d: json.loads(rec.read_text("utf-8"))["annotations"][0]["core:sample_count"] != 678)
        stretched = json.loads(rec.read_text("utf-8"))["annotations"][0]
        assert stretched["core:sample_start"] == moved["core:sample_start"]
        assert abs(stretched["core:sample_count"] - (678 + 50 * per_px)) <= 2 * per_px
        sigmf.sigmffile.fromfile(str(rec)).validate()

        browser.find_element(By.ID, "ann-delete").click()
        wait.until(lambda d: rec.read_text("utf-8") == META and len(labels(d)) == 2)
        sigmf.sigmffile.fromfile(str(rec)).validate()
        if os.environ.get("WFM_VIEW_SCREENSHOT"):  # the README's picture
            browser.find_element(By.CSS_SELECTOR, "#ann-list li").click()
            wait.until(lambda d: d.execute_script("return (window.wfmView.plotted || {}).start === 30000"))
            browser.save_screenshot(os.environ["WFM_VIEW_SCREENSHOT"])


def test_a_band_selected_in_the_page_is_exported_at_baseband(browser, tmp_path):
    rec = write_recording(tmp_path)
    with Viewer(rec, "--edit") as v:
        wait = open_page(browser, v)
        boxes = browser.find_element(By.ID, "boxes")
        w, h = boxes.size["width"], boxes.size["height"]
        y_tone = (0.5 - 100e3 / FS) * h - h / 2  # the burst's tone, +100 kHz, from the middle
        ActionChains(browser).key_down(Keys.SHIFT).move_to_element_with_offset(boxes, -w // 4, int(y_tone) - 10) \
            .click_and_hold().move_by_offset(w // 2, 20).release().key_up(Keys.SHIFT).perform()
        browser.find_element(By.ID, "export-baseband").click()
        browser.find_element(By.ID, "export").click()
        wait.until(lambda d: d.find_element(By.ID, "msg").text.startswith("wrote "))
        saved = browser.find_element(By.ID, "msg").text.split()[1]
    assert saved.endswith("Hz-bb.sigmf-data")
    out = read(str(tmp_path / saved))
    assert abs(out.fc - (FC + 100e3)) < 10e3 and out.fs < FS / 10
    assert 0.27 < max(abs(out.samples)) < 0.33  # the tone, alone at its own level
