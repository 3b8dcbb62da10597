#pragma once

#include <QFile>
#include <QPoint>
#include <QRect>
#include <QStringList>
#include <QTabBar>
#include <QTabWidget>
#include <QXmlStreamReader>
#include <QtGlobal>

#include "app/controls.h"

// Where the controls of a tab's Designer form sit in the main window, read from the form, so
// the clicks follow the layout instead of copies of its numbers.

// The tab pages' top left corner in the window: under the 121 px banner and the tab bar.
inline const QPoint kTabOrigin(0, 121 + 25);

inline QString formPath(const QString& form) {
  QString root = qEnvironmentVariable("QUORVI_SOURCE_DIR");
  if (root.isEmpty()) root = QStringLiteral(QUORVI_SOURCE_TREE);
  return root + QStringLiteral("/src/") + form;
}

// Where a click selects the tab whose page is named `page` ("TabSheet2"): the main window's form
// lists the pages and their captions in order; Qt lays that tab bar out here as it does in the
// program (the caller has applied the program's style, and the tab control's font is the one the
// window sets).
inline QPoint formTab(const QString& page) {
  QFile file(formPath(QStringLiteral("app/main_window.ui")));
  if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read %s", qPrintable(file.fileName()));
  QXmlStreamReader xml(&file);
  QStringList names, titles;
  QRect control;
  bool inTabs = false, inTitle = false;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    const auto name = xml.attributes().value(QLatin1String("name"));
    if (xml.name() == QLatin1String("widget") && name == QLatin1String("PageControl1")) {
      inTabs = true;
    } else if (inTabs && xml.name() == QLatin1String("rect") && control.isNull()) {
      int v[4];
      for (int& field : v) {
        while (!xml.readNextStartElement()) {
        }
        field = xml.readElementText().toInt();
      }
      control = QRect(v[0], v[1], v[2], v[3]);
    } else if (inTabs && xml.name() == QLatin1String("widget")) {
      names << name.toString();
    } else if (inTabs && xml.name() == QLatin1String("attribute") &&
               name == QLatin1String("title")) {
      inTitle = true;
    } else if (inTitle && xml.name() == QLatin1String("string")) {
      titles << xml.readElementText();
      inTitle = false;
    }
  }
  const int index = int(names.indexOf(page));
  if (index < 0 || titles.size() != names.size()) qFatal("no tab %s", qPrintable(page));
  QTabWidget tabs;
  tabs.setFont(quorvi::uiFont(11, true));
  for (const QString& title : titles) tabs.addTab(new QWidget, title);
  tabs.resize(control.size());
  tabs.show();
  const QRect tab = tabs.tabBar()->tabRect(index);
  return control.topLeft() + tabs.tabBar()->mapTo(&tabs, tab.center());
}

// The place, in window coordinates, of the control objectName in form (a path under src/). A
// form or control that is not there ends the run: every click after it would miss.
inline QRect formRect(const QString& form, const QString& objectName) {
  QFile file(formPath(form));
  if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read %s", qPrintable(file.fileName()));
  QXmlStreamReader xml(&file);
  // One entry per open element; a widget's holds its name and its top left corner in the page.
  struct Open {
    QString element, name;
    QPoint origin;
  };
  QList<Open> open;
  QString property;  // the widget property being read
  QRect rect;        // its rect, when it is the geometry
  const auto field = [&] { return xml.readElementText().toInt(); };
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      const QString element = xml.name().toString();
      if (element == QLatin1String("property") && !open.isEmpty() &&
          open.last().element == QLatin1String("widget"))
        property = xml.attributes().value(QLatin1String("name")).toString();
      if (property == QLatin1String("geometry")) {
        if (element == QLatin1String("x")) rect.moveLeft(field());
        if (element == QLatin1String("y")) rect.moveTop(field());
        if (element == QLatin1String("width")) rect.setWidth(field());
        if (element == QLatin1String("height")) rect.setHeight(field());
        if (xml.isEndElement()) continue;  // a field read whole
      }
      open.append({element, xml.attributes().value(QLatin1String("name")).toString(),
                   open.isEmpty() ? QPoint() : open.last().origin});
    } else if (xml.isEndElement()) {
      // A widget's geometry comes before its children, which are placed inside it.
      if (xml.name() == QLatin1String("property") && property == QLatin1String("geometry")) {
        Open& widget = open[open.size() - 2];
        widget.origin += rect.topLeft();
        if (widget.name == objectName) return QRect(kTabOrigin + widget.origin, rect.size());
      }
      if (xml.name() == QLatin1String("property")) property.clear();
      open.removeLast();
    }
  }
  qFatal("no control %s in %s", qPrintable(objectName), qPrintable(form));
}

// The centre of that control, where a click lands.
inline QPoint formControl(const QString& form, const QString& objectName) {
  const QRect r = formRect(form, objectName);
  return r.topLeft() + QPoint(r.width(), r.height()) / 2;
}
