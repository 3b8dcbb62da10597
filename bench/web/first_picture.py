#!/usr/bin/python3
"""Headless Chromium on the archive's page: log in, then for each moment call the page's own
click handler (tocar) and time until the picture moves. Reads a JSON job, prints JSON."""
import json
import sys

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CLICK = """
const moment = arguments[0], done = arguments[arguments.length - 1];
const v = document.getElementById('video');
pararVideo();
const t0 = performance.now();
tocar(moment);
const check = () => {
  if (v.getAttribute('src') && v.currentTime > 0.05 && !v.paused) done(performance.now() - t0);
  else if (performance.now() - t0 > 15000) done(-1);
  else setTimeout(check, 5);
};
check();
"""


def main():
    job = json.load(open(sys.argv[1]))
    opts = Options()
    opts.binary_location = "/usr/bin/chromium"
    for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + job["profile"], "--autoplay-policy=no-user-gesture-required"]:
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.set_script_timeout(30)
    out = {"ms": []}
    try:
        driver.get(job["url"])
        WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "nome").is_displayed())
        driver.find_element(By.ID, "nome").send_keys("medida")
        driver.find_element(By.ID, "senha").send_keys(job["password"])
        driver.find_element(By.ID, "entrar").click()
        WebDriverWait(driver, 30).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#dias a"))
        for m in job["moments"]:
            out["ms"].append(driver.execute_async_script(CLICK, m))
    except Exception as e:  # noqa: BLE001
        out["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        driver.quit()
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
