#!/usr/bin/python3
"""Drives headless Chromium through the archive's pages as a user would.

Reads a JSON job (argv[1]), writes what it saw as JSON to stdout. The C++ test checks it.
"""
import json
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

# The picture's brightness pattern, computed as the test computes it from the recording.
GRID_JS = """
const v = document.getElementById('video');
const c = document.createElement('canvas');
c.width = v.videoWidth; c.height = v.videoHeight;
const g = c.getContext('2d');
g.drawImage(v, 0, 0);
const d = g.getImageData(0, 0, c.width, c.height).data;
const W = 8, H = 6, out = [];
for (let gy = 0; gy < H; gy++) for (let gx = 0; gx < W; gx++) {
  let sum = 0, n = 0;
  for (let y = Math.floor(gy * c.height / H); y < Math.floor((gy + 1) * c.height / H); y += 2)
    for (let x = Math.floor(gx * c.width / W); x < Math.floor((gx + 1) * c.width / W); x += 2) {
      const i = (y * c.width + x) * 4;
      sum += 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2]; n++;
    }
  out.push(sum / Math.max(1, n));
}
return {grid: out, width: c.width, height: c.height};
"""


def main():
    job = json.load(open(sys.argv[1]))
    result = {"steps": []}

    def step(text):
        result["steps"].append(text)

    opts = Options()
    opts.binary_location = job["chromium"]
    for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + job["profile"], "--autoplay-policy=no-user-gesture-required",
              "--window-size=1400,1000",
              # Only the test's own certificate is accepted, by its key.
              "--ignore-certificate-errors-spki-list=" + job["spki"]]:
        opts.add_argument(a)
    opts.add_experimental_option("prefs", {
        "download.default_directory": job["downloads"],
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False,
    })
    driver = webdriver.Chrome(service=Service(job["chromedriver"]), options=opts)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": job["downloads"]})
    wait = WebDriverWait(driver, 30)
    try:
        # Log in.
        driver.get(job["url"])
        wait.until(lambda d: d.find_element(By.ID, "nome").is_displayed())
        driver.find_element(By.ID, "nome").send_keys(job["user"])
        driver.find_element(By.ID, "senha").send_keys(job["password"])
        driver.find_element(By.ID, "entrar").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#dias a[data-dia='%s']" % job["day"]))
        step("logged in")
        result["cookies"] = [{k: c.get(k) for k in ("name", "secure", "httpOnly", "sameSite")}
                             for c in driver.get_cookies()]

        # Open the day.
        driver.find_element(By.CSS_SELECTOR, "#dias a[data-dia='%s']" % job["day"]).click()
        wait.until(lambda d: job["day_text"] in d.find_element(By.ID, "titulo-dia").text)
        canvas = driver.find_element(By.ID, "linha")
        wait.until(lambda d: canvas.get_attribute("data-inicio-ms"))
        step("day open")

        def view():
            return (int(float(canvas.get_attribute("data-inicio-ms"))),
                    int(float(canvas.get_attribute("data-fim-ms"))))

        def offset_of(ms):
            a, b = view()
            w = canvas.size["width"]
            return int(round((ms - a) / (b - a) * w - w / 2))

        # Zoom in around the recording with the wheel, as a user would.
        for _ in range(40):
            a, b = view()
            if b - a <= job["zoom_to_ms"]:
                break
            ActionChains(driver).scroll_from_origin(
                ScrollOrigin.from_element(canvas, offset_of(job["center_ms"]), 0), 0, -120).perform()
            time.sleep(0.05)
        # The wheel keeps the moment under the pointer, so late in the day the recording sits at
        # the canvas's right edge: bring it to the middle with Shift+wheel, as a user would.
        w = canvas.size["width"]
        for _ in range(20):
            off = offset_of(job["center_ms"])
            if abs(off) < w / 4:
                break
            before = view()
            ActionChains(driver).key_down(Keys.SHIFT).scroll_from_origin(
                ScrollOrigin.from_element(canvas, 0, 0), 0, 120 if off > 0 else -120) \
                .key_up(Keys.SHIFT).perform()
            time.sleep(0.05)
            if view() == before:
                break
        result["view"] = view()
        step("zoomed")

        # Click a moment; the picture of that moment must play.
        video = driver.find_element(By.ID, "video")
        t0 = time.monotonic()
        ActionChains(driver).move_to_element_with_offset(canvas, offset_of(job["click_ms"]), 0).click().perform()
        WebDriverWait(driver, 15, poll_frequency=0.02).until(
            lambda d: d.execute_script("const v = arguments[0]; return v.readyState >= 2 && v.currentTime > 0 && !v.paused;", video))
        result["first_picture_ms"] = int((time.monotonic() - t0) * 1000)
        step("playing")
        samples = []
        for _ in range(3):
            samples.append(driver.execute_script("return arguments[0].currentTime;", video))
            time.sleep(1.0)
        result["current_times"] = samples
        # Over the gap: the page says it skipped it.
        WebDriverWait(driver, 20).until(lambda d: "Lacuna" in d.find_element(By.ID, "aviso").text)
        result["notice"] = driver.find_element(By.ID, "aviso").text
        time.sleep(0.8)
        driver.execute_script("arguments[0].pause();", video)
        time.sleep(0.5)
        result["clock"] = driver.find_element(By.ID, "relogio").text
        result["picture"] = driver.execute_script(GRID_JS)
        result["day_start_ms"] = driver.execute_script("return estado.linha.inicio_ms;")
        step("paused")

        # Mark a range by dragging, export it, download the file and its manifest.
        start = offset_of(job["export_from_ms"])
        end = offset_of(job["export_to_ms"])
        ActionChains(driver).move_to_element_with_offset(canvas, start, 10).click_and_hold() \
            .move_by_offset((end - start) // 2, 0).move_by_offset(end - start - (end - start) // 2, 0) \
            .release().perform()
        result["marks"] = [driver.find_element(By.ID, "marca-inicio").get_attribute("value"),
                           driver.find_element(By.ID, "marca-fim").get_attribute("value")]
        driver.find_element(By.ID, "exportar").click()
        WebDriverWait(driver, 90).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#exportacoes tr[data-estado='pronta'] a.baixar-manifesto"))
        step("exported")
        row = driver.find_element(By.CSS_SELECTOR, "#exportacoes tr[data-estado='pronta']")
        row.find_element(By.CSS_SELECTOR, "a.baixar-video").click()
        row.find_element(By.CSS_SELECTOR, "a.baixar-manifesto").click()

        def downloaded(_):
            names = os.listdir(job["downloads"])
            done = [n for n in names if not n.endswith(".crdownload")]
            return len(done) >= 2 and len(done) == len(names)
        WebDriverWait(driver, 60).until(downloaded)
        result["downloads"] = sorted(os.listdir(job["downloads"]))
        step("downloaded")
    except Exception as e:  # noqa: BLE001 - reported to the C++ side with what was reached
        result["error"] = "%s: %s" % (type(e).__name__, e)
        result["page"] = driver.find_element(By.TAG_NAME, "body").text[:3000]
        result["console"] = [entry for entry in driver.get_log("browser")][:20]
    finally:
        driver.quit()
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
